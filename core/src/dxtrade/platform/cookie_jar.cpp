/*
 * Keeps cookies as name and value pairs and joins them into the text of a Cookie header. The
 * three-argument store is a filter in front of the plain one: it compares the host of the reply
 * and the host of the platform with each cookie's Domain attribute and passes on only what belongs
 * to the platform. Paths, expiry and the Secure attribute are not looked at, so a cookie stays
 * until one of the same name replaces it.
 */
#include "dxtrade/platform/cookie_jar.hpp"

#include <cctype>

#include "dxtrade/platform/url.hpp"

namespace ostrevan::dxtrade {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

}  // namespace

void CookieJar::store(const std::vector<std::string>& set_cookie_values) {
  for (const std::string& header : set_cookie_values) {
    std::string_view pair(header);
    // Cutting at the first ";" comes before the search for "=", so that the "=" of an attribute is
    // not taken for the cookie's own. "a=b=c; Path=/" gives the name "a" and the value "b=c".
    if (const auto semi = pair.find(';'); semi != std::string_view::npos) pair = pair.substr(0, semi);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    cookies_.insert_or_assign(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
  }
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ip_address(std::string_view host) {
  // A host name cannot contain a colon, and the port is not expected in this text.
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// RFC 6265 5.1.3: the host is the domain, or ends with "." and the domain and is a name (not an address).
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !is_ip_address(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The Domain attribute of a Set-Cookie value (lower case, without a leading "."), or empty text when it has
// none; the last one counts (RFC 6265 5.2.3).
std::string domain_attribute(std::string_view header) {
  std::string domain;
  std::size_t at = header.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = header.find(';', at + 1);
    const std::string_view attribute =
        trim(header.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    const auto eq = attribute.find('=');
    // Without an "=" the substr call yields the whole attribute, so a bare "Domain" gets past the
    // name comparison and needs the second test.
    if (lower(trim(attribute.substr(0, eq))) == "domain" && eq != std::string_view::npos) {
      std::string_view value = trim(attribute.substr(eq + 1));
      if (!value.empty() && value.front() == '.') value.remove_prefix(1);
      // An empty value, or a lone ".", leaves the domain found earlier in place.
      if (!value.empty()) domain = lower(value);
    }
    at = next;
  }
  return domain;
}

}  // namespace

void CookieJar::store(const std::vector<std::string>& set_cookie_values, const std::string& reply_url,
                      const std::string& platform_url) {
  const auto from = parse_url(reply_url);
  const auto platform = parse_url(platform_url);
  if (!from || !platform) return;
  // Host names are compared without regard to case; domain_attribute has already lowered its side.
  const std::string from_host = lower(from->host);
  const std::string platform_host = lower(platform->host);
  std::vector<std::string> kept;
  for (const std::string& header : set_cookie_values) {
    const std::string domain = domain_attribute(header);
    // With the platform at trade.example.com and a reply from login.example.com, a cookie without
    // Domain is dropped and one with Domain=example.com is kept. Both hosts have to match: the
    // first shows that the sender may set the domain, the second that the platform is within it.
    const bool ours = domain.empty() ? from_host == platform_host
                                     : domain_matches(from_host, domain) && domain_matches(platform_host, domain);
    if (ours) kept.push_back(header);
  }
  // The kept values are still in header order, so the last one of a name wins.
  store(kept);
}

std::string CookieJar::header_value() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace ostrevan::dxtrade
