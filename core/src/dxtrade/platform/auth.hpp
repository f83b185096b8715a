#pragma once
// The platform session's HTTP steps: the status detail of failed replies, the login page, the login and
// the account switch. Each blocks its caller for one exchange (plus redirects); callable from any thread
// (the caller guards the cookie jar).

#include <string>

#include "broker/broker_error.hpp"
#include "dxtrade/platform/cookie_jar.hpp"
#include "dxtrade/platform/http_agent.hpp"

namespace ostrevan::dxtrade {

// "HTTP <status> from <url>: <body>" (body empty when it could not be read).
std::string status_detail(long status, const std::string& url, const HttpReply& reply);

// GET the base URL with the navigation headers; stores the reply's cookies in `jar` and returns the
// scraped CSRF token (empty when the page has none). Errors: HTTP kind (transport, status >= 400), IO kind
// (unreadable body).
BrokerResult<std::string> load_login_page(HttpAgent& agent, const std::string& base_url, CookieJar& jar);

// POST the login. Errors: HTTP kind, IO kind ("Failed to read JSON: ..."), login kind ("Login failed: " and
// the indented reply) unless "/loginInfoTO/successful" is true.
BrokerResult<void> login(HttpAgent& agent, const std::string& base_url, CookieJar& jar, const std::string& username,
                         const std::string& password);

// POST "/api/accounts/switch?accountId=<id>". Stores the reply's cookies in `jar`. Only a transport failure
// is an error (HTTP kind); a status of 400 or more is written to the diagnostics log and counts as success.
BrokerResult<void> switch_account(HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                                  CookieJar& jar, const std::string& account_id);

}  // namespace ostrevan::dxtrade
