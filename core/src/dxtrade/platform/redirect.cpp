/*
 * Decides a redirect in two steps, working on parsed origins rather than raw URL text. The
 * target's scheme is checked first; the method change is settled before the body check, because a
 * hop that becomes a GET may cross origins.
 */
#include "dxtrade/platform/redirect.hpp"

#include <algorithm>
#include <cctype>

#include "dxtrade/platform/url.hpp"

namespace ostrevan::dxtrade {

std::optional<Origin> origin_of(const std::string& url) {
  auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  std::string host = parts->host;
  // Origin compares hosts exactly, so "Example.com" and "example.com" must be folded here to
  // match.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Origin{parts->scheme, std::move(host), parts->port};
}

std::variant<RedirectHop, std::string> judge_redirect(const std::string& from, const std::string& to,
                                                      const std::optional<Origin>& first, long status,
                                                      std::string_view method, bool has_body) {
  const auto next = origin_of(to);
  // An unparsable target fails here, so next holds a value below.
  const bool allowed = next && (next->scheme == "https" || (next->scheme == "http" && is_loopback_host(next->host)));
  if (!allowed) {
    return "Refused a redirect from " + from + " to " + to +
           ": only https addresses are followed (plain http only on this machine)";
  }
  RedirectHop hop;
  // Compared with the start, not with from: A to B to A counts as same origin again.
  hop.same_origin = first && *next == *first;
  hop.becomes_get = status == 303 || ((status == 301 || status == 302) && method == "POST");
  if (!hop.same_origin && !hop.becomes_get && has_body && method != "GET" && method != "HEAD") {
    // An IPv6 host such as ::1 with port 8443 reads [::1]:8443.
    const std::string host = next->host.find(':') != std::string::npos ? "[" + next->host + "]" : next->host;
    return "Refused a redirect from " + from + " to another origin, " + next->scheme + "://" + host + ":" +
           std::to_string(next->port) + ": the request body is never sent to another origin";
  }
  return hop;
}

}  // namespace ostrevan::dxtrade
