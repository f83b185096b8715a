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
      return true;
    default:
      return false;
  }
}

bool is_fatal_for_session(std::int32_t code) { return code == 326 || code == 1300; }

}  // namespace ostrevan::ibkr::tws
