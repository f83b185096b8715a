#pragma once
// A cookie store with the usual browser rules, for an HTTP agent whose client keeps none (the Windows one):
// every reply's Set-Cookie values are recorded against the URL they came from, and a request gets the
// cookies that match its URL as one Cookie header value.
//
// Rules: a cookie without Domain belongs to its host alone; with Domain (a leading "." ignored, any case) to
// that domain and its subdomains, which must include the host that set it (an IP address only names itself;
// a single-label domain other than the host is refused). Path: the attribute when it starts with "/", else
// the folder of the setting URL's path; a request path matches it exactly or below a "/" boundary.
// Max-Age (seconds, wins over Expires) or Expires (an HTTP date) end a cookie; a date in the past, or a
// Max-Age of zero or less, deletes it. Secure cookies go over https and wss only. A cookie replaces the one of
// the same name, domain and path. Sending order: longer paths first, then older cookies first.
//
// Safe from several threads at once.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevan::dxtrade {

class CookieStore {
 public:
  using Clock = std::chrono::system_clock;

  // Records the Set-Cookie values of one reply to a request for `url`. Unreadable values are skipped.
  void record(const std::string& url, const std::vector<std::string>& set_cookie_values,
              Clock::time_point now = Clock::now());

  // "name=value" pairs joined by "; " for a request to `url`; empty text when none matches.
  std::string header_for(const std::string& url, Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool host_only = true;
    bool secure = false;
    std::optional<Clock::time_point> expires;
    std::uint64_t created = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_created_ = 0;
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", also with dashes or a two-digit year as servers write it).
std::optional<std::chrono::system_clock::time_point> parse_cookie_date(std::string_view text);

}  // namespace ostrevan::dxtrade
