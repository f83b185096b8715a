/*
 * Routes ibkr configurations to their own connector and other broker types to DXtrade, which is
 * compiled in only when its header is found; without it they get a configuration error.
 */
#include "session/connect_broker.hpp"

#include "ibkr/connect.hpp"

#if __has_include("dxtrade/connect.hpp")
#include "dxtrade/connect.hpp"
#define OSTREVAN_HAVE_DXTRADE 1
#endif

namespace ostrevan {

BrokerResult<BrokerConnection> connect_broker(const Config& config) {
  if (config.broker.broker_type == BrokerType::ibkr) return connect_ibkr(config);
#ifdef OSTREVAN_HAVE_DXTRADE
  return connect_dxtrade(config);
#else
  return BrokerError::config("DXtrade connector is not available in this build");
#endif
}

}  // namespace ostrevan
