#include "dxtrade/platform/auth.hpp"

#include <nlohmann/json.hpp>

#include "diag/diag.hpp"
#include "dxtrade/platform/csrf.hpp"
#include "dxtrade/platform/headers.hpp"
#include "dxtrade/platform/url.hpp"
#include "dxtrade/platform/json_read.hpp"

namespace ostrevan::dxtrade {

std::string status_detail(long status, const std::string& url, const HttpReply& reply) {
  return "HTTP " + std::to_string(status) + " from " + url + ": " + (reply.body_error ? std::string() : reply.body);
}

BrokerResult<std::string> load_login_page(HttpAgent& agent, const std::string& base_url, CookieJar& jar) {
  auto reply = agent.request("GET", base_url, navigation_headers(), std::nullopt);
  if (!reply) return BrokerError::http(reply.error().description);
  if (reply->status >= 400) return BrokerError::http(status_detail(reply->status, base_url, *reply));
  jar.store(reply->set_cookies, reply->url, base_url);
  if (reply->body_error) return BrokerError::io(*reply->body_error);
  return scrape_csrf_token(reply->body);
}

BrokerResult<void> login(HttpAgent& agent, const std::string& base_url, CookieJar& jar, const std::string& username,
                         const std::string& password) {
  nlohmann::json body = nlohmann::json::object();
  body["password"] = password;  // members in this order: password, username
  body["username"] = username;
  const std::string url = base_url + "/api/auth/login";
  auto reply = agent.request("POST", url, script_headers(base_url, nullptr, jar.header_value()),
                             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!reply) return BrokerError::http(reply.error().description);
  if (reply->status >= 400) return BrokerError::http(status_detail(reply->status, url, *reply));
  jar.store(reply->set_cookies, reply->url, base_url);
  if (reply->body_error) return BrokerError::io("Failed to read JSON: " + *reply->body_error);
  auto tree = parse_json(reply->body);
  if (!tree) return BrokerError::io("Failed to read JSON: " + tree.error().text);
  const nlohmann::json::json_pointer successful("/loginInfoTO/successful");
  bool ok = false;
  try {
    ok = tree->contains(successful) && tree->at(successful).is_boolean() && tree->at(successful).get<bool>();
  } catch (const std::exception&) {
    ok = false;  // a pointer through a non-object (an array with a key) is simply not success
  }
  if (!ok)
    return BrokerError::login("Login failed: " + tree->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

BrokerResult<void> switch_account(HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                                  CookieJar& jar, const std::string& account_id) {
  const std::string url = base_url + "/api/accounts/switch?accountId=" + encode_query_value(account_id);
  auto reply = agent.request("POST", url, script_headers(base_url, &csrf_token, jar.header_value()), std::nullopt);
  if (!reply) return BrokerError::http(reply.error().description);
  jar.store(reply->set_cookies, reply->url, base_url);
  if (reply->status >= 400) {
    diag_line("auth", "switch_account got " + std::to_string(reply->status) + " for account " + account_id + ": " +
                          (reply->body_error ? std::string() : reply->body));
    // A refused switch leaves the platform on its old account: reporting success would send the next
    // orders with an account id the session does not hold (or, at connect, go on with a session that
    // cannot trade at all, as when the login page gave no CSRF token).
    return BrokerError::http(status_detail(reply->status, url, *reply));
  }
  return {};
}

}  // namespace ostrevan::dxtrade
