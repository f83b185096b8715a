#include "dxtrade/connect.hpp"

#include <cstdlib>
#include <chrono>

#include "broker/live_account_guard.hpp"
#include "credentials/credential_store.hpp"
#include "dxtrade/platform/auth.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/platform/url.hpp"
#include "state/app_state.hpp"

namespace ostrevan {

BrokerResult<BrokerConnection> connect_dxtrade(const Config& config) {
  return connect_dxtrade(config, dxtrade::ConnectOptions{});
}

BrokerResult<BrokerConnection> connect_dxtrade(const Config& config, const dxtrade::ConnectOptions& options_in) {
  using namespace dxtrade;
  ConnectOptions options = options_in;
  if (options.agent.ca_file.empty()) {
    if (const char* ca = std::getenv("OSTREVAN_CA_FILE"); ca && *ca) options.agent.ca_file = ca;
  }
  if (options.websocket.ca_file.empty()) options.websocket.ca_file = options.agent.ca_file;

  // 1. Agent and base URL.
  const std::string base_url = trim_base_url(config.broker.base_url);
  if (auto ok = check_base_url(base_url); !ok) return BrokerError::config(ok.error());
  auto agent = std::make_shared<HttpAgent>(options.agent);

  // 2. Credentials.
  auto credentials = load_credentials();
  if (!credentials) return BrokerError::config(credentials.error().text);
  const auto& [username, password] = *credentials;

  // 3. Login page and CSRF token.
  CookieJar jar;
  auto csrf = load_login_page(*agent, base_url, jar);
  if (!csrf) return csrf.error();

  // 4. Login.
  if (auto r = login(*agent, base_url, jar, username, password); !r) return r.error();

  // 5. Push stream.
  auto opened = open_push_stream(base_url, jar.header_value(), options.websocket, options.stream);
  if (!opened) return opened.error();

  // 6. Target account.
  const auto current = current_account_id(opened->state);
  const std::optional<std::string> target = config.account.id ? config.account.id : current;

  // 7. Switch, wait, and reopen the stream when the account changes.
  if (target) {
    const bool differs = !current || *current != *target;
    if (auto r = switch_account(*agent, base_url, *csrf, jar, *target); !r) return r.error();
    // The wait after the switch lets the platform settle it before the stream is opened again: it ends as
    // soon as the stream reports the target current (`switch_wait` bounds it). A switch to the account already
    // current changes nothing, and the platform says nothing of it: there is nothing to wait for.
    if (differs) {
      const auto wait_end = std::chrono::steady_clock::now() + options.switch_wait;
      StartupProgress& progress = opened->progress;
      // This stream is closed next in any case: one that ends meanwhile only ends the wait.
      (void)opened->stream->collect(opened->state, progress, wait_end, [&] { return progress.current() == target; });
      opened->stream->close();
      auto reopened = open_push_stream(base_url, jar.header_value(), options.websocket, options.stream);
      if (!reopened) return reopened.error();
      opened = std::move(reopened);
    }
  }

  // The platform may have refused the switch (an answer of 400 or more is only logged): orders carry the
  // target's id, so the guard below and every order must concern the account the platform really has
  // current. Anything else would check one account and trade another.
  if (target) {
    const auto now_current = current_account_id(opened->state);
    if (now_current != target) {
      return BrokerError::config("account " + *target +
                                 " could not be made the current account: the platform's "
                                 "current account is " +
                                 now_current.value_or("unknown") + " after the switch");
    }
  }

  // 8. Live-account guard.
  if (auto refused = live_guard_refusal(opened->state.current_account, config.account.allow_live)) return *refused;

  // 9. The broker.
  BrokerSession session;
  session.base_url = base_url;
  session.agent = std::move(agent);
  session.jar = std::move(jar);
  session.csrf_token = std::move(*csrf);
  session.tracking_id = opened->tracking_id;
  session.account_id = target;
  if (config.safety.pace_requests) {
    session.pacer = std::make_shared<OutboundPacer>(pace_rule_for_rate(config.safety.dxtrade_requests_per_second));
    session.pacer->start();
  }

  BrokerConnection connection;
  connection.outbound = session.pacer;
  connection.initial_state = std::move(opened->state);
  connection.broker = std::make_shared<DxTradeBroker>(std::move(session));
  connection.stream = std::move(opened->stream);
  return connection;
}

}  // namespace ostrevan
