#pragma once
// What a redirect of a request to the platform may do: where it may lead, and what the next hop sends. Both
// HTTP agents follow redirects themselves with this one rule. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrevan::dxtrade {

// Scheme, host (lower case) and port: two URLs of one origin share them.
struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url);

// The next hop of a followed redirect.
struct RedirectHop {
  bool same_origin = false;  // the platform session's headers go along only then
  bool becomes_get = false;  // a 303, and a 301/302 of a POST: a GET (a HEAD stays HEAD) without the body
};

// A redirect of `method` (with a body or not) from `from` to `to`, `status` 301/302/303/307/308, where the
// request began at `first`. The password and the session travel in the request: never to a plain-http
// address off this machine; and a body sent again as it stands (a 307/308 of anything, a 301/302 of a PUT or
// DELETE) never to another origin, where a browser would not send it without that origin's consent. Refused:
// the text of the failure, naming where it was sent.
std::variant<RedirectHop, std::string> judge_redirect(const std::string& from, const std::string& to,
                                                      const std::optional<Origin>& first, long status,
                                                      std::string_view method, bool has_body);

}  // namespace ostrevan::dxtrade
