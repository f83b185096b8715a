/*
 * Turns a BrokerError into the text people read, and into the exception that result::value()
 * throws with that same text.
 */
#include "broker/broker_error.hpp"

#include <stdexcept>

namespace ostrevan {

std::string BrokerError::text() const {
  switch (kind) {
    case Kind::config: return "config error: " + detail;
    case Kind::login: return "login failed: " + detail;
    case Kind::http: return "HTTP error: " + detail;
    case Kind::websocket: return "WebSocket error: " + detail;
    case Kind::json: return "JSON error: " + detail;
    case Kind::io: return "IO error: " + detail;
    case Kind::outbound: return detail;
    case Kind::live_account_guard: {
      // The optional flag has three states: unset reads None, which is distinct from a known
      // Some(false).
      const char* flag = !paper_money ? "None" : (*paper_money ? "Some(true)" : "Some(false)");
      return "live account guard: account " + account_id + " is not a paper account (paperMoney=" + flag +
             "). Set allow_live = true to trade on live accounts.";
    }
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return detail;
}

void throw_exception_from_error(const BrokerError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace ostrevan
