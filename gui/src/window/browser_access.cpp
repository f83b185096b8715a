/*
 * Judges one request at a time, testing the peer, Host, Origin and token in that order and
 * stopping at the first failure. The decision starts as a refusal and its kind changes only after
 * the token has matched, so each early return refuses with its reason. What follows the token then
 * selects a redirect or an allowed path.
 */
#include "window/browser_access.hpp"

#include <algorithm>
#include <cctype>

namespace ostrevan {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "127.0.0.1:<port>" or "localhost:<port>".
bool own_authority(std::string_view authority, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  // The <= refuses an authority without a host: for port 8080, ":8080" fails here, while
  // "localhost:8080" leaves "localhost".
  if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix) return false;
  const auto host = authority.substr(0, authority.size() - suffix.size());
  return host == "127.0.0.1" || iequals(host, "localhost");
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

AccessDecision check_access(const AccessRequest& r, std::uint16_t port, std::string_view token) {
  AccessDecision d;
  if (!r.peer_is_loopback) {
    d.reason = "the peer is not on this machine";
    return d;
  }
  if (!own_authority(r.host, port)) {
    d.reason = "the Host header does not name this server";
    return d;
  }
  if (r.origin) {
    const std::string_view scheme = "http://";
    if (r.origin->substr(0, scheme.size()) != scheme || !own_authority(r.origin->substr(scheme.size()), port)) {
      d.reason = "the request comes from another origin";
      return d;
    }
  }
  std::string_view target = r.target;
  // An absent mark gives npos, the largest value, so min picks the earlier mark present or keeps
  // the whole target.
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  if (target.size() < 1 + token.size() || target[0] != '/' || !same_secret(target.substr(1, token.size()), token)) {
    d.reason = "the access token is missing or wrong";
    return d;
  }
  const auto rest = target.substr(1 + token.size());
  if (rest.empty()) {
    d.kind = AccessDecision::Kind::redirect;
    return d;
  }
  // The token must fill a whole path segment: with token "ab", "/abc" leaves "c" and is refused.
  if (rest[0] != '/') {
    d.reason = "the access token is missing or wrong";
    return d;
  }
  d.kind = AccessDecision::Kind::allow;
  d.path = std::string(rest.substr(1));
  return d;
}

}  // namespace ostrevan
