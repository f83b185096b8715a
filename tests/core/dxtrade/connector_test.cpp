// The connector against the platform simulator on loopback: the connect sequence and its failures, the
// cookie rules, the exact requests, every REST failure path, the reader thread, and one HTTPS connect with a
// certificate authority made by the test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/connect.hpp"
#include "support/order_tickets.hpp"
#include "support/sim_process.hpp"

namespace ostrevan::dxtrade {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string expected_guard_2001 =
    "live account guard: account 2001 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
    "trade on live accounts.";

std::vector<std::pair<std::string, std::string>> headers_of(const json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request.at("headers")) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return out;
}

std::vector<std::string> values_of(const json& request, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers_of(request)) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

// Requests whose target starts with `prefix` (and, when given, with this method), in order.
std::vector<json> requests_to(const test::SimProcess& sim, const std::string& prefix, const std::string& method = {}) {
  std::vector<json> out;
  for (const auto& r : sim.requests()) {
    if (r.at("target").get<std::string>().rfind(prefix, 0) == 0 && (method.empty() || r.at("method") == method)) {
      out.push_back(r);
    }
  }
  return out;
}

// Value of one cookie inside a Cookie header value, or empty text.
std::string cookie_in(const std::string& header, const std::string& name) {
  const std::string key = name + "=";
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string::npos) {
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') {
      const auto end = header.find(';', at);
      return header.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    }
    at += key.size();
  }
  return {};
}

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<MemoryCredentialBackend>();
    ASSERT_TRUE(backend_->write("username", "demo"));
    ASSERT_TRUE(backend_->write("password", "demo"));
    set_credential_backend(backend_);
    options_.switch_wait = 200ms;
    options_.stream.second_window = 500ms;
    options_.agent.request_timeout = 15s;
    // The simulator goes quiet after its snapshot: shorter start-up reads keep each connect short (a read
    // that times out stays pending, so nothing is lost).
    options_.stream.startup_read = 1s;
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--quote-rate", "0"});
    sim_ = std::make_unique<test::SimProcess>(args);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    config_.broker.base_url = sim_->base_url();
  }

  BrokerResult<BrokerConnection> connect() { return connect_dxtrade(config_, options_); }

  // Connects and returns the client; fails the test otherwise.
  std::shared_ptr<DxTradeBroker> connected(BrokerConnection& out) {
    auto c = connect();
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (!c) return nullptr;
    out = std::move(*c);
    return std::dynamic_pointer_cast<DxTradeBroker>(out.broker);
  }

  std::shared_ptr<MemoryCredentialBackend> backend_;
  std::unique_ptr<test::SimProcess> sim_;
  Config config_;
  ConnectOptions options_;
};

// Each start-up window ends once the account's accounts, metrics, positions and orders are in, and so does
// the wait after a switch once the platform reports it: windows far longer than the test's own time-out show
// that none was waited out. A platform that sends no POSITIONS for an account without positions is waited
// for only up to the window.
TEST_F(Connector, StartUpEndsOnceTheAccountIsWholeAndWaitsNoLongerThanItsWindowForWhatNeverComes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> account;
    bool windows_long;
    std::size_t streams;
  } cases[] = {
      {"the account current after login", {"--demo"}, std::nullopt, true, 1},
      {"another account: switch, reported, stream opened again", {"--demo"}, "1002", true, 2},
      {"no POSITIONS for an account without positions",
       {"--login-account", "1002", "--faults", R"({"no_empty_positions":true})"},
       std::nullopt,
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.args);
    config_.account.id = c.account;
    options_.stream.startup_read = 15s;
    options_.stream.first_window = c.windows_long ? 600s : 12s;
    options_.stream.second_window = c.windows_long ? 600s : 300ms;
    options_.switch_wait = 600s;
    BrokerConnection conn;
    ASSERT_TRUE(connected(conn));
    const AppState& s = conn.initial_state;
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, c.account.value_or(c.args.size() > 1 ? "1002" : "1001"));
    EXPECT_TRUE(s.metrics) << "the account's figures are in the first picture";
    EXPECT_FALSE(s.instruments.empty());
    if (c.args == std::vector<std::string>{"--demo"} && !c.account) EXPECT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(requests_to(*sim_, "/client/connector").size(), c.streams);
    sim_.reset();
  }
}

TEST_F(Connector, SequenceRequestsAndHeaders) {
  start();
  config_.broker.base_url += "//";  // trailing slashes give the same requests
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  EXPECT_TRUE(conn.initial_state.connected);
  EXPECT_EQ(conn.initial_state.status, "Connected");
  ASSERT_TRUE(conn.initial_state.current_account);
  EXPECT_EQ(conn.initial_state.current_account->id, "1001");
  EXPECT_EQ(client->account_id(), "1001");
  EXPECT_EQ(client->tracking_id().size(), 36u);
  EXPECT_FALSE(client->csrf_token().empty());

  const json all = sim_->requests();
  std::vector<std::string> lines;
  for (const auto& r : all)
    lines.push_back(r.at("method").get<std::string>() + " " + r.at("target").get<std::string>().substr(0, 40));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0]["method"], "GET");
  EXPECT_EQ(all[0]["target"], "/");
  EXPECT_EQ(all[1]["method"], "POST");
  EXPECT_EQ(all[1]["target"], "/api/auth/login");
  EXPECT_EQ(all[1]["body"], R"({"password":"demo","username":"demo"})");
  EXPECT_EQ(all[2]["target"].get<std::string>().rfind("/client/connector?X-Atmosphere-tracking-id=0&", 0), 0u);
  EXPECT_EQ(all[3]["method"], "POST");
  EXPECT_EQ(all[3]["target"], "/api/accounts/switch?accountId=1001");
  EXPECT_EQ(requests_to(*sim_, "/client/connector").size(), 1u) << "the stream is not reopened for the same account";

  // Login page: the navigation set, no Cookie header.
  std::vector<std::string> page_names;
  for (const auto& [n, v] : headers_of(all[0])) page_names.push_back(n);
  EXPECT_EQ(page_names,
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                      "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                      "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
  EXPECT_EQ(values_of(all[0], "User-Agent"), std::vector<std::string>{std::string(user_agent)});
  EXPECT_EQ(values_of(all[0], "Accept-Encoding"), std::vector<std::string>{"gzip, deflate, br, zstd"});

  // Login: no CSRF token; the jar's Cookie carries the login page's cookies.
  EXPECT_TRUE(values_of(all[1], "X-CSRF-Token").empty());
  EXPECT_EQ(values_of(all[1], "Origin"), std::vector<std::string>{sim_->base_url()});
  EXPECT_EQ(values_of(all[1], "Referer"), std::vector<std::string>{sim_->base_url() + "/"});
  const auto login_cookies = values_of(all[1], "Cookie");
  ASSERT_FALSE(login_cookies.empty());
  const std::string page_session = cookie_in(login_cookies.back(), "JSESSIONID");
  EXPECT_FALSE(page_session.empty());

  // Upgrade: exactly these headers in this order; the jar now holds the login's new session.
  std::vector<std::string> upgrade_names;
  for (const auto& [n, v] : headers_of(all[2])) upgrade_names.push_back(n);
  EXPECT_EQ(upgrade_names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                                     "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(values_of(all[2], "Origin"), std::vector<std::string>{sim_->base_url()});
  const std::string stream_session = cookie_in(values_of(all[2], "Cookie").at(0), "JSESSIONID");
  EXPECT_FALSE(stream_session.empty());
  EXPECT_NE(stream_session, page_session) << "a later Set-Cookie of the same name replaces the earlier value";

  // Switch: the CSRF token, no tracking id header.
  EXPECT_EQ(values_of(all[3], "X-CSRF-Token"), std::vector<std::string>{client->csrf_token()});
  EXPECT_TRUE(values_of(all[3], "X-Atmosphere-tracking-id").empty());
}

TEST_F(Connector, AnotherAccountReopensTheStream) {
  start();
  config_.account.id = "1002";
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  EXPECT_EQ(conn.initial_state.current_account->id, "1002");
  EXPECT_EQ(client->account_id(), "1002");
  const auto upgrades = requests_to(*sim_, "/client/connector");
  ASSERT_EQ(upgrades.size(), 2u);
  const auto switches = requests_to(*sim_, "/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0]["target"], "/api/accounts/switch?accountId=1002");
  EXPECT_LT(switches[0]["seq"].get<int>(), upgrades[1]["seq"].get<int>());
  // Only the reopened stream is still open.
  EXPECT_EQ(sim_->state()["streams"].size(), 1u);
}

TEST_F(Connector, ConnectFailures) {
  struct Case {
    const char* name;
    const char* faults;
    std::optional<std::string> account;
    bool allow_live;
    std::string expected_prefix;
  } cases[] = {
      {"live account refused", "{}", std::string("2001"), false, expected_guard_2001},
      {"no current account", R"({"no_account_id":true})", std::nullopt, false,
       "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
       "trade on live accounts."},
      {"login refused", R"({"reject_login":true})", std::nullopt, false,
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n"},
      {"login refused with a status", R"({"reject_login":403})", std::nullopt, false, "HTTP error: HTTP 403 from "},
      {"login reply not JSON", R"({"login_not_json":true})", std::nullopt, false, "IO error: Failed to read JSON: "},
      {"upgrade refused", R"({"upgrade_status":429})", std::nullopt, false, "WebSocket error: "},
      {"login page error", R"({"redirect":"loop"})", std::nullopt, false, "HTTP error: Maximum (5) redirects followed"},
      {"stream closed after its handshake", R"({"close_after_handshake":true})", std::nullopt, false,
       "WebSocket error: the push stream ended during start-up (closed)"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->set_faults(R"({"no_account_id":false,"reject_login":false,"login_not_json":false,)"
                                 R"("upgrade_status":0,"redirect":false,"close_after_handshake":false})"));
    ASSERT_TRUE(sim_->set_faults(c.faults));
    config_.account.id = c.account;
    config_.account.allow_live = c.allow_live;
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.expected_prefix.size()), c.expected_prefix) << r.error().text();
  }
  // The guard lets a live account through when live trading is allowed.
  ASSERT_TRUE(sim_->set_faults(R"({"no_account_id":false,"reject_login":false,"login_not_json":false,)"
                               R"("upgrade_status":0,"redirect":false,"close_after_handshake":false})"));
  config_.account.id = "2001";
  config_.account.allow_live = true;
  auto live = connect();
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->initial_state.current_account->id, "2001");
}

// The platform keeps the paper login account current instead of the configured (live) one: the guard would
// pass on that paper account while every order carried the live id. Refused outright (an error status) or
// answered as if done while nothing changed, the connect fails.
TEST_F(Connector, AConfiguredAccountThePlatformDidNotMakeCurrentFailsTheConnect) {
  struct Case {
    const char* faults;
    const char* expected_prefix;
  } cases[] = {
      {R"({"rest_error_status":403,"rest_error_paths":["/api/accounts/switch"]})", "HTTP error: HTTP 403 from "},
      {R"({"rest_reply":{"/api/accounts/switch":""}})",
       "config error: account 2001 could not be made the current account: the platform's current account is "
       "1001 after the switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    start();
    ASSERT_TRUE(sim_->set_faults(c.faults));
    config_.account.id = "2001";
    config_.account.allow_live = false;
    auto r = connect();
    ASSERT_FALSE(r) << "connected although orders would go to 2001 while 1001 is current";
    EXPECT_EQ(r.error().text().rfind(c.expected_prefix, 0), 0u) << r.error().text();
  }
}

// "HTTPS://" and "HTTP://" pass the base-URL check, so the stream must accept them too.
TEST_F(Connector, SchemeInAnyCase) {
  start();
  config_.broker.base_url = "HTTP://" + sim_->base_url().substr(std::string("http://").size());
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  EXPECT_EQ(conn.initial_state.current_account->id, "1001");
}

// A platform that sends nothing at all after the handshake: the start-up phase ends at its deadline and the
// connection stands, empty but connected; with no current account there is nothing to switch to.
TEST_F(Connector, SilentStreamStillConnects) {
  start();
  ASSERT_TRUE(sim_->set_faults(R"({"silent_stream":true})"));
  // The whole window is waited out (nothing else comes), and the handshake must land inside it.
  options_.stream.first_window = 4s;
  config_.account.allow_live = true;  // the guard would refuse the missing current account
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  EXPECT_TRUE(conn.initial_state.connected);
  EXPECT_EQ(conn.initial_state.status, "Connected");
  EXPECT_FALSE(conn.initial_state.current_account);
  EXPECT_TRUE(conn.initial_state.accounts.empty());
  EXPECT_EQ(client->tracking_id().size(), 36u) << "the handshake still came";
  EXPECT_FALSE(client->account_id());
  EXPECT_TRUE(requests_to(*sim_, "/api/accounts/switch").empty());
}

TEST_F(Connector, ConfigurationErrors) {
  struct Case {
    const char* base_url;
    bool credentials;
    const char* expected_prefix;
  } cases[] = {
      {"http://trade.example.com", true, "config error: base_url http://trade.example.com must be an https:// address"},
      {"trade.example.com", true, "config error: base_url trade.example.com must be an https:// address"},
      {"http://127.0.0.1:9", false, "config error: Failed to load username from keyring: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    set_credential_backend(c.credentials ? backend_ : std::make_shared<MemoryCredentialBackend>());
    config_.broker.base_url = c.base_url;
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(c.expected_prefix, 0), 0u) << r.error().text();
  }
}

// Without a token the login still posts and the switch goes out with an empty token; a platform that wants
// the token refuses that switch, and the connect ends there with its answer rather than standing as a session
// in which every order would be refused.
TEST_F(Connector, LoginPageWithoutCsrfTokenStillLogsIn) {
  for (const char* fault : {R"({"no_csrf_token":true})", R"({"no_csrf_token":"no_content"})"}) {
    SCOPED_TRACE(fault);
    start();
    ASSERT_TRUE(sim_->set_faults(fault));
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("HTTP error: HTTP 403 from ", 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("/api/accounts/switch?accountId=1001"), std::string::npos) << r.error().text();
    EXPECT_EQ(requests_to(*sim_, "/api/auth/login").size(), 1u);
    const auto switches = requests_to(*sim_, "/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(values_of(switches[0], "X-CSRF-Token"), std::vector<std::string>{""});
  }
}

// Compressed replies and a redirect of the login page and login: both handled by the agent.
TEST_F(Connector, GzipAndRedirectedLogin) {
  start({"--gzip"});
  ASSERT_TRUE(sim_->set_faults(R"({"redirect":"once"})"));
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  auto matches = client->search_symbols("AAP");
  ASSERT_TRUE(matches) << matches.error().text();
  EXPECT_FALSE(matches->empty());
}

TEST_F(Connector, RestRequestsAndResults) {
  start();
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  ASSERT_TRUE(sim_->clear_requests());

  auto placed = client->place_order(test::ticket("AAPL", OrderSide::sell, 100, 150.0, "+7"));
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_NE(placed->find("orderId"), std::string::npos);
  const auto check = requests_to(*sim_, "/api/prospectiveMetrics/orders/single", "POST");
  const auto order = requests_to(*sim_, "/api/orders/single", "POST");
  ASSERT_EQ(check.size(), 1u);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(check[0]["body"], order[0]["body"]);
  const json body = json::parse(order[0]["body"].get<std::string>());
  const std::string id = body.at("requestId");
  EXPECT_EQ(id.substr(0, 8), "gwt-uid-");
  EXPECT_EQ(id.substr(12), "-" + client->tracking_id());
  const std::string expected = R"({"accountId":"1001","directExchange":false,"legs":[{"instrumentId":7,)"
                               R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,)"
                               R"("orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":")" +
                               id + R"(","timeInForce":"DAY"})";
  EXPECT_EQ(order[0]["body"], expected);

  // The REST header set, in order, after libcurl's own Host and User-Agent. The simulator's record groups
  // repeated header names, so the two Cookie lines (the agent's store first on the wire, then the jar) are
  // checked by value.
  std::vector<std::string> own;
  for (const auto& [n, v] : headers_of(order[0])) {
    if (n != "Host" && n != "User-Agent" && n != "Content-Length" && n != "Cookie") own.push_back(n);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                           "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA",
                                           "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                           "Sec-Fetch-Site", "Origin", "Referer"}));
  const auto order_cookies = values_of(order[0], "Cookie");
  ASSERT_EQ(order_cookies.size(), 2u);
  EXPECT_EQ(order_cookies[1], client->jar_header_value());
  EXPECT_EQ(values_of(order[0], "X-Atmosphere-tracking-id"), std::vector<std::string>{client->tracking_id()});

  (void)client->cancel_order("10 01", "A&B");  // unknown to the platform: only the request matters here
  EXPECT_EQ(requests_to(*sim_, "/api/orders/cancel", "DELETE").at(0)["target"],
            "/api/orders/cancel?accountId=10%2001&orderChainId=A%26B");

  (void)client->close_position("PC-1", "AAPL");
  const auto close = requests_to(*sim_, "/api/positions/close", "POST");
  ASSERT_EQ(close.size(), 1u);
  const json close_body = json::parse(close[0]["body"].get<std::string>());
  EXPECT_EQ(close_body.at("positionKey"), (json{{"accountId", "1001"}, {"positionCode", "PC-1"}, {"symbol", "AAPL"}}));
  EXPECT_EQ(close[0]["body"].get<std::string>().rfind(R"({"positionKey":{"accountId":"1001","positionCode":"PC-1")", 0),
            0u);

  auto found = client->search_symbols("A&B C");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(requests_to(*sim_, "/api/suggest").at(0)["target"], "/api/suggest?text=A%26B%20C");

  auto info = client->get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->symbol, "AAPL");
  EXPECT_EQ(requests_to(*sim_, "/api/instruments/info").at(0)["target"],
            "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");

  ASSERT_TRUE(client->subscribe_quotes({}));
  EXPECT_EQ(requests_to(*sim_, "/api/instruments/subscribeInstrumentSymbols", "PUT").at(0)["body"],
            R"({"instruments":[]})");
  EXPECT_EQ(requests_to(*sim_, "/api/marketdata", "PUT").at(0)["body"], R"({"symbolsToAdd":[],"symbolsToRemove":[]})");

  ASSERT_TRUE(client->request_order_history(-5, 1700000000000));
  const auto history = requests_to(*sim_, "/api/orders/historyToOrders", "POST");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["target"], "/api/orders/historyToOrders?from=-5&to=1700000000000");
  EXPECT_EQ(history[0]["body"], "");

  ASSERT_TRUE(client->switch_account("1002"));
  EXPECT_EQ(client->account_id(), "1002");
  ASSERT_TRUE(client->place_order(test::ticket("AAPL", OrderSide::buy, 1)));
  EXPECT_EQ(json::parse(requests_to(*sim_, "/api/orders/single").back()["body"].get<std::string>())["accountId"],
            "1002");

  EXPECT_TRUE(client->get_positions()->empty());
  EXPECT_TRUE(client->get_orders()->empty());
  EXPECT_EQ(client->broker_name(), "dxtrade");
}

TEST_F(Connector, RenewedCookieTravelsInTheAgentsHeaderOnly) {
  start();
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  const std::string jar_before = client->jar_header_value();
  const std::string jar_dxtfid = cookie_in(jar_before, "DXTFID");
  ASSERT_FALSE(jar_dxtfid.empty());
  ASSERT_TRUE(sim_->set_faults(R"({"renew_cookie":true})"));
  ASSERT_TRUE(client->search_symbols("A"));
  ASSERT_TRUE(sim_->clear_requests());
  ASSERT_TRUE(client->search_symbols("B"));
  const auto second = requests_to(*sim_, "/api/suggest");
  ASSERT_EQ(second.size(), 1u);
  const auto cookies = values_of(second[0], "Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // libcurl puts its store's line first; ours (the jar) comes with the request's own headers.
  EXPECT_EQ(cookies[1], jar_before);
  const std::string agent_dxtfid = cookie_in(cookies[0], "DXTFID");
  EXPECT_FALSE(agent_dxtfid.empty());
  EXPECT_NE(agent_dxtfid, jar_dxtfid);
  EXPECT_EQ(client->jar_header_value(), jar_before);
}

TEST_F(Connector, RestFailurePaths) {
  start();
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  const std::string base = sim_->base_url();

  // Only the slow reply needs a short time-out, and its reply comes far later than that; the others must
  // get their answers, so they have time to spare on a loaded machine.
  struct Case {
    const char* name;
    const char* faults;
    std::chrono::milliseconds timeout;
    std::string prefix;  // of every returned failure
  } cases[] = {
      {"error status", R"({"rest_error_status":500})", 15s, "HTTP error: HTTP 500 from " + base + "/api/"},
      {"slow reply", R"({"rest_delay_ms":20000})", 1s, "HTTP error: Operation timed out"},
      {"redirect loop", R"({"redirect":"loop"})", 15s, "HTTP error: Maximum (5) redirects followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->set_faults(R"({"rest_error_status":0,"rest_delay_ms":0,"redirect":false})"));
    ASSERT_TRUE(sim_->set_faults(c.faults));
    options_.agent.request_timeout = c.timeout;
    BrokerSession s;
    s.base_url = base;
    s.agent = std::make_shared<HttpAgent>(options_.agent);
    s.tracking_id = client->tracking_id();
    s.csrf_token = client->csrf_token();
    s.account_id = "1001";
    DxTradeBroker quick(std::move(s));
    std::vector<std::string> errors;
    if (auto r = quick.place_order(test::ticket("AAPL", OrderSide::buy, 1)); !r) {
      errors.push_back(r.error().text());
    }
    if (auto r = quick.cancel_order("1001", "1"); !r) errors.push_back(r.error().text());
    if (auto r = quick.close_position("PC", "AAPL"); !r) errors.push_back(r.error().text());
    if (auto r = quick.search_symbols("A"); !r) errors.push_back(r.error().text());
    if (auto r = quick.get_instrument_info("AAPL"); !r) errors.push_back(r.error().text());
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
    // These report success whatever happens.
    EXPECT_TRUE(quick.subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(quick.request_order_history(0, 1));
  }
  ASSERT_TRUE(sim_->set_faults(R"({"rest_error_status":0,"rest_delay_ms":0,"redirect":false})"));

  // A refused pre-check does not stop the order.
  ASSERT_TRUE(sim_->set_faults(R"({"rest_error_status":400,"rest_error_paths":["/api/prospectiveMetrics"]})"));
  auto placed = client->place_order(test::ticket("AAPL", OrderSide::buy, 1));
  EXPECT_TRUE(placed) << placed.error().text();

  // A switch answered with an error status fails with that answer and leaves the account id alone: the
  // platform is still on the old account, and orders must say so.
  ASSERT_TRUE(sim_->set_faults(R"({"rest_error_status":500,"rest_error_paths":["/api/accounts/switch"]})"));
  const auto before = client->account_id();
  auto refused = client->switch_account("1002");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("HTTP error: HTTP 500 from ", 0), 0u) << refused.error().text();
  EXPECT_EQ(client->account_id(), before);
}

// Replies as the platform may shape them: the search takes each suggestion's optional members as they come,
// a reply of the wrong shape is the IO error "Failed to read JSON: ", and order replies come back unread.
TEST_F(Connector, RepliesReadOrPassedOnAsTheyStand) {
  start();
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  auto canned = [&](const char* path, const std::string& body) {
    return sim_->set_faults(json{{"rest_reply", json{{path, body}}}}.dump());
  };
  const std::string io = "IO error: Failed to read JSON: ";

  struct SearchCase {
    const char* name;
    std::string body;
    std::vector<SymbolMatch> matches;  // when the error is empty
    std::string error_prefix;
  } searches[] = {
      {"no suggests member", R"({"other":1})", {}, ""},
      {"members absent, null, numeric id",
       R"({"suggests":[{"id":42,"name":null,"description":"D","type":"STOCK","x":[1]},{"id":"X-1","name":"AAA"},{}]})",
       {SymbolMatch{"42", std::nullopt, "D", "STOCK"}, SymbolMatch{"X-1", "AAA", std::nullopt, std::nullopt},
        SymbolMatch{}},
       ""},
      {"name of another type", R"({"suggests":[{"name":5}]})", {}, io},
      {"not JSON", "<html>busy</html>", {}, io},
      {"text after the value", R"({"suggests":[]} x)", {}, io},
      {"an array", "[]", {}, io},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(canned("/api/suggest", c.body));
    auto r = client->search_symbols("A");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.matches);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().rfind(c.error_prefix, 0), 0u) << r.error().text();
    }
  }

  for (const char* body : {R"({"symbol":"AAPL","precision":2.5})", R"("AAPL")", ""}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(canned("/api/instruments/info", body));
    auto r = client->get_instrument_info("AAPL");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(io, 0), 0u) << r.error().text();
  }

  ASSERT_TRUE(canned("/api/orders/single", "accepted, not JSON"));
  auto placed = client->place_order(test::ticket("AAPL", OrderSide::buy, 1));
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, "accepted, not JSON");
}

// Waits up to `limit` for an update of type T, skipping others.// Waits up to `limit` for an update of type T, skipping others. False on a time-out or a closed channel.
template <class T>
bool wait_for(Receiver<BrokerUpdate>& rx, std::chrono::milliseconds limit, T* out = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    BrokerUpdate u;
    const auto status = rx.recv_for(end - std::chrono::steady_clock::now(), u);
    if (status == RecvStatus::closed) return false;
    if (status == RecvStatus::value && std::holds_alternative<T>(u)) {
      if (out) *out = std::get<T>(u);
      return true;
    }
  }
  return false;
}

bool channel_closes(Receiver<BrokerUpdate>& rx, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    BrokerUpdate u;
    if (rx.recv_for(end - std::chrono::steady_clock::now(), u) == RecvStatus::closed) return true;
  }
  return false;
}

TEST_F(Connector, StreamDeliversQuotesThroughMalformedParts) {
  start({"--messages-per-frame", "3", "--split-messages"});
  BrokerConnection conn;
  ASSERT_TRUE(connected(conn));
  // The instruments with non-ASCII text and "|" in their descriptions came through the start-up phase.
  bool gle = false;
  for (const auto& i : conn.initial_state.instruments)
    gle = gle || (i.description && i.description->find("| Paris") != std::string::npos);
  EXPECT_TRUE(gle);

  StreamHandle handle = conn.stream->start();
  ASSERT_TRUE(sim_->set_faults(R"({"malformed":true})"));
  ASSERT_TRUE(sim_->push(
      R"({"accountId":null,"body":[{"symbol":"X|\u00e9\u20ac\ud83d\ude00","bid":1,"ask":2}],"type":"QUOTE"})"));
  update::PriceUpdate price;
  bool got = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!got && std::chrono::steady_clock::now() < end) {
    if (!wait_for(handle.updates, 10s, &price)) break;
    got = price.quote.symbol == "X|\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(price.quote.bid, 1.0);
  handle.updates = Receiver<BrokerUpdate>();
  handle.thread.detach();
}

TEST_F(Connector, ReaderHeartbeatsAndEnds) {
  start();
  BrokerConnection conn;
  ASSERT_TRUE(connected(conn));
  ASSERT_TRUE(sim_->set_faults(R"({"silent_stream":true})"));
  // Taken before the reader thread exists: its first read, and so the 5 s of silence, starts after this
  // moment however late the test thread runs again.
  const auto started = std::chrono::steady_clock::now();
  StreamHandle handle = conn.stream->start();
  // Drain the snapshot already sent, then silence gives a Heartbeat after 5 s.
  EXPECT_TRUE(wait_for<update::Heartbeat>(handle.updates, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);

  // Dropping the receiving end ends the reader within one read time-out, and it closes the stream.
  handle.updates = Receiver<BrokerUpdate>();
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = sim_->state()["streams"].empty();
  }
  EXPECT_TRUE(gone);
  handle.thread.join();
}

TEST_F(Connector, StreamClosedByThePlatformEndsTheChannel) {
  for (const char* how : {"true", "\"drop\""}) {
    SCOPED_TRACE(how);
    start();
    BrokerConnection conn;
    ASSERT_TRUE(connected(conn));
    StreamHandle handle = conn.stream->start();
    ASSERT_TRUE(sim_->set_faults(std::string(R"({"close_stream":)") + how + "}"));
    EXPECT_TRUE(channel_closes(handle.updates, 30s));
    handle.thread.join();
  }
}

// A platform that is idle but alive answers pings; one behind a dead link answers nothing, and the stream
// ends (so the shell shows Disconnected) instead of reading time-outs for ever.
TEST_F(Connector, ADeadLinkEndsTheStreamAnIdleOneDoesNot) {
  start();
  options_.stream.running_read = 1s;
  options_.stream.ping_after = 1s;
  options_.stream.silence_limit = 3s;
  BrokerConnection conn;
  ASSERT_TRUE(connected(conn));

  // TCP keep-alive on the stream's socket (the only socket of this process to the platform that has it:
  // find the sockets by their peer's port).
  const int port = std::stoi(sim_->base_url().substr(sim_->base_url().rfind(':') + 1));
  int kept_alive = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
    int on = 0;
    socklen_t size = sizeof on;
    if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size) == 0 && on != 0) ++kept_alive;
  }
  EXPECT_EQ(kept_alive, 1);

  StreamHandle handle = conn.stream->start();
  ASSERT_TRUE(sim_->set_faults(R"({"silent_stream":true})"));
  EXPECT_FALSE(channel_closes(handle.updates, 6s)) << "a silent platform that answers pings is alive";

  ASSERT_TRUE(sim_->set_faults(R"({"stall_stream":true})"));
  EXPECT_TRUE(channel_closes(handle.updates, 30s)) << "no message and no pong: the link is dead";
  handle.thread.join();
}

TEST_F(Connector, RedirectsStayOnHttpsAndKeepTheSessionAtHome) {
  start();
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  const std::string port = sim_->base_url().substr(sim_->base_url().rfind(':'));

  struct Case {
    const char* name;
    std::string faults;
    bool session_headers_follow;
  } cases[] = {
      {"same origin", R"({"redirect":"once","redirect_to":""})", true},
      {"another origin", R"({"redirect":false,"redirect_to":"http://localhost)" + port + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->clear_requests());
    ASSERT_TRUE(sim_->set_faults(c.faults));
    (void)client->search_symbols("AAPL");
    const auto hops = requests_to(*sim_, "/api/suggest");
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(values_of(hops[0], "X-CSRF-Token").size(), 1u);
    EXPECT_EQ(values_of(hops[0], "X-Atmosphere-tracking-id").size(), 1u);
    const std::size_t follow = c.session_headers_follow ? 1u : 0u;
    EXPECT_EQ(values_of(hops[1], "X-CSRF-Token").size(), follow);
    EXPECT_EQ(values_of(hops[1], "X-Atmosphere-tracking-id").size(), follow);
  }
  ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":""})"));

  // A login redirected with 307/308 to another origin (the same simulator under another name) would carry
  // the password there: the login fails, naming the origin, and the body is posted once, at home.
  ASSERT_TRUE(sim_->clear_requests());
  ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":"http://localhost)" + port + R"("})"));
  auto elsewhere = connect();
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "HTTP error: Refused a redirect from " + sim_->base_url() +
                                          "/api/auth/login to another origin, "
                                          "http://localhost" +
                                          port + ": the request body is never sent to another origin");
  EXPECT_EQ(requests_to(*sim_, "/api/auth/login").size(), 1u);
  ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":""})"));

  // A request with a body, redirected to another origin: where the next hop would carry the body again it is
  // refused (a 301/302 of a PUT keeps its method and body); where it becomes a GET (303) it goes on without
  // the body, its Content-Type and the session's headers, as in a browser.
  struct Hop {
    int status;
    bool refused;
  } hops[] = {{302, true}, {301, true}, {308, true}, {303, false}};
  for (const auto& h : hops) {
    SCOPED_TRACE(h.status);
    ASSERT_TRUE(sim_->clear_requests());
    ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":"http://localhost)" + port + R"(","redirect_status":)" +
                                 std::to_string(h.status) + "}"));
    // (A subscription's failure only reaches the log.)
    (void)client->subscribe_quotes({"AAPL"});
    const auto put = requests_to(*sim_, "/api/instruments/subscribeInstrumentSymbols");
    if (h.refused) {
      EXPECT_EQ(put.size(), 1u) << "the body went to the other origin";
      continue;
    }
    ASSERT_EQ(put.size(), 2u);
    EXPECT_EQ(put[1].at("method"), "GET");
    EXPECT_EQ(put[1].value("body", std::string()), "");
    EXPECT_TRUE(values_of(put[1], "Content-Type").empty());
    EXPECT_TRUE(values_of(put[1], "X-CSRF-Token").empty());
    EXPECT_TRUE(values_of(put[1], "X-Atmosphere-tracking-id").empty());
  }
  ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":"","redirect_status":307})"));

  // Away from https, or to plain http off this machine, nothing is followed: the login would be re-posted
  // in clear. The address is never contacted.
  ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":"http://192.0.2.1:9"})"));
  options_.agent.connect_timeout = 5s;
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("HTTP error: Refused a redirect from " + sim_->base_url(), 0), 0u)
      << refused.error().text();
  EXPECT_NE(refused.error().text().find("to http://192.0.2.1:9/"), std::string::npos) << refused.error().text();
}

// A test certificate authority and a server certificate for 127.0.0.1, made with the openssl tool.
class TestCa {
 public:
  TestCa() {
    dir_ = std::filesystem::temp_directory_path() / ("dx-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=ostrevan test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    ok_ = std::system((script + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST_F(Connector, HttpsWithATestAuthority) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  start({"--tls-cert", ca.file("server.pem"), "--tls-key", ca.file("server.key")});
  ASSERT_EQ(sim_->base_url().rfind("https://", 0), 0u);

  // Without the test authority the certificate is refused.
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("HTTP error: ", 0), 0u) << refused.error().text();

  options_.agent.ca_file = ca.file("ca.pem");
  BrokerConnection conn;
  auto client = connected(conn);
  ASSERT_TRUE(client);
  EXPECT_EQ(conn.initial_state.current_account->id, "1001");
  EXPECT_TRUE(client->search_symbols("AAPL"));

  // An https platform redirecting to plain http: refused, the login is never re-posted in clear.
  ASSERT_TRUE(sim_->set_faults(R"({"redirect_to":"http://192.0.2.1:80"})"));
  auto downgraded = connect();
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().text().rfind("HTTP error: Refused a redirect from https://", 0), 0u)
      << downgraded.error().text();
}

}  // namespace
}  // namespace ostrevan::dxtrade
