#pragma once
// The program's own cookie jar: name -> value, filled from selected replies and sent as the first Cookie
// header (the HTTP agent keeps a browser-rules cookie store of its own beside it).
//
// Not synchronised: the owner (DxTradeBroker) guards it with its own lock.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrevan::dxtrade {

class CookieJar {
 public:
  // Stores every "Set-Cookie" header value in order: the text before the first ";" split at its first
  // "=", both sides trimmed; a later value replaces an earlier one of the same name. Values whose first part
  // has no "=" are skipped.
  void store(const std::vector<std::string>& set_cookie_values);
  // The same for the reply that came from `reply_url` (its final URL after redirects), keeping only the cookies
  // a browser would send to the platform at `platform_url`: a cookie of the reply's own host goes to that host
  // only; one with a Domain attribute to every host within that domain, and not at all when the reply's host
  // is not within it (a browser drops it). Ports play no part, as in a browser: a cookie of the platform's host
  // set on another port is the platform's. Unreadable URLs store nothing.
  void store(const std::vector<std::string>& set_cookie_values, const std::string& reply_url,
             const std::string& platform_url);

  // "name=value" pairs joined by "; " in the jar's iteration order; empty text for an empty jar.
  std::string header_value() const;

  bool empty() const noexcept { return cookies_.empty(); }
  const std::unordered_map<std::string, std::string>& entries() const noexcept { return cookies_; }

 private:
  std::unordered_map<std::string, std::string> cookies_;
};

}  // namespace ostrevan::dxtrade
