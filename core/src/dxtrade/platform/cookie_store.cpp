/*
 * Stores cookies by browser-like rules and picks those that go with a request. record parses each
 * Set-Cookie value against the URL it came from, then adds, replaces or removes the cookie with
 * the same name, domain and path. header_for first drops what has expired, then filters by host,
 * path and scheme and joins the rest in sending order. Both take the current time from the caller
 * and hold the mutex while they touch the shared list, so they may run on different threads.
 */
#include "dxtrade/platform/cookie_store.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include <date/date.h>

#include "dxtrade/platform/url.hpp"

namespace ostrevan::dxtrade {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are removed at the back only.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_ip_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (is_ip_address(host)) return false;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A cookie path covers itself and everything below it, at whole path segments: "/api" covers
// "/api/x" but not "/apix".
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The index is in range: the request path starts with the cookie path and differs from it, so it
  // is longer.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The path of a request target, without its query.
std::string path_of(const UrlParts& parts) {
  std::string path = parts.target.substr(0, parts.target.find_first_of("?#"));
  return path.empty() ? "/" : path;
}

// The path a cookie gets without a usable Path attribute, the request's directory: "/a/b" gives
// "/a", while "/a" and "/" give "/".
std::string default_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return "/";
  const auto last = path.rfind('/');
  if (last == 0) return "/";
  return path.substr(0, last);
}

// Only the first three letters count, in any case, so "Nov" and "november" both give 11. 0 means
// the token is not a month.
int month_number(std::string_view name) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string l = lower(name.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (l == months[i]) return i + 1;
  }
  return 0;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_cookie_date(std::string_view text) {
  // The tokens of RFC 6265's date algorithm: a time h:m:s, a day of month, a month name and a year, in any order.
  std::optional<int> day, month, year, hour, minute, second;
  std::size_t i = 0;
  // The colon is left out of these ranges on purpose: a time such as 08:49:37 has to stay one
  // token.
  auto delimiter = [](char c) {
    return c == '\t' || (c >= ' ' && c <= '/') || (c >= ';' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  };
  while (i < text.size()) {
    while (i < text.size() && delimiter(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !delimiter(text[j])) ++j;
    const std::string_view token = text.substr(i, j - i);
    i = j;
    // Only delimiters were left at the end of the text.
    if (token.empty()) break;
    // A token with a colon is used for the time or skipped; it is not tried as a day, month or
    // year while no time has been found.
    if (!hour && token.find(':') != std::string_view::npos) {
      int h = 0, m = 0, sec = 0;
      char c1 = 0, c2 = 0;
      const std::string t(token);
      if (std::sscanf(t.c_str(), "%d%c%d%c%d", &h, &c1, &m, &c2, &sec) == 5 && c1 == ':' && c2 == ':') {
        hour = h, minute = m, second = sec;
      }
      continue;
    }
    int number = 0;
    // Reads leading digits only and counts them, because the number of digits tells a day from a
    // four-digit year.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
    const bool numeric = ec == std::errc() && end != token.data();
    const std::size_t digits = numeric ? static_cast<std::size_t>(end - token.data()) : 0;
    // Each field takes the first token that fits, and the day is tried before the year. In "06 Nov
    // 94" the 06 becomes the day, and 94 falls through to the year because the day is already set.
    if (!day && numeric && digits <= 2) {
      day = number;
    } else if (!month && month_number(token) != 0) {
      month = month_number(token);
    } else if (!year && numeric && (digits == 2 || digits == 4)) {
      year = number;
    }
  }
  // Minute and second are set together with the hour, so testing the hour covers them.
  if (!day || !month || !year || !hour) return std::nullopt;
  int y = *year;
  // Two-digit years: 94 becomes 1994 and 15 becomes 2015.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // Catches days the month does not have, such as 31 February, which the range test above lets
  // through.
  if (!ymd.ok()) return std::nullopt;
  // The time is taken as UTC; a zone name such as "GMT" fits no field and is ignored.
  return std::chrono::system_clock::time_point(date::sys_days(ymd)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

void CookieStore::record(const std::string& url, const std::vector<std::string>& set_cookie_values,
                         Clock::time_point now) {
  const auto parts = parse_url(url);
  if (!parts) return;
  const std::string host = lower(parts->host);
  const std::string request_path = path_of(*parts);
  // Held for the whole batch, so a concurrent header_for sees all cookies of a reply or none.
  std::lock_guard lock(mutex_);
  for (const std::string& raw : set_cookie_values) {
    std::string_view text = raw;
    const auto semi = text.find(';');
    const std::string_view pair = trim(text.substr(0, semi));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Cookie c;
    c.name = std::string(trim(pair.substr(0, eq)));
    c.value = std::string(trim(pair.substr(eq + 1)));
    if (c.name.empty()) continue;
    // Defaults from the request, which the Domain and Path attributes below may override.
    c.domain = host;
    c.path = default_path(request_path);
    std::optional<std::chrono::seconds> max_age;
    std::optional<Clock::time_point> expires;
    bool refused = false;
    std::string_view attributes = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    while (!attributes.empty()) {
      const auto next = attributes.find(';');
      const std::string_view attribute = trim(attributes.substr(0, next));
      // Advanced before the attribute is examined, so the continue for an empty domain moves on to
      // the next attribute instead of looping forever.
      attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next + 1);
      const auto aeq = attribute.find('=');
      const std::string key = lower(trim(attribute.substr(0, aeq)));
      const std::string_view value =
          aeq == std::string_view::npos ? std::string_view() : trim(attribute.substr(aeq + 1));
      if (key == "domain") {
        std::string domain = lower(value);
        while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        if (domain.empty()) continue;
        // A host may set cookies for itself or a parent domain only. A parent without a dot, such
        // as "com", is refused because it would cover unrelated sites; "localhost" may still name
        // itself. A refusal drops the whole cookie, whatever other attributes follow.
        if (!domain_matches(host, domain) || (domain != host && domain.find('.') == std::string::npos)) {
          refused = true;
        } else {
          c.domain = domain;
          c.host_only = false;
        }
      } else if (key == "path") {
        if (!value.empty() && value.front() == '/') c.path = std::string(value);
      } else if (key == "max-age") {
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The value has to be a number to its last character; otherwise the attribute is ignored
        // and Expires may still apply.
        if (ec == std::errc() && end == value.data() + value.size()) max_age = std::chrono::seconds(seconds);
      } else if (key == "expires") {
        expires = parse_cookie_date(value);
      } else if (key == "secure") {
        c.secure = true;
      }
    }
    if (refused) continue;
    // Max-Age wins over Expires whichever comes first in the header, which is why both are
    // collected before either is applied.
    if (max_age) {
      // Zero or a negative age gives the earliest possible time, so the cookie counts as expired
      // below and the stored one is removed.
      c.expires = max_age->count() <= 0 ? Clock::time_point::min() : now + *max_age;
    } else if (expires) {
      c.expires = *expires;
    }
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    // An already expired cookie is how a server deletes one: it erases its stored match and is
    // never added itself.
    const bool expired = c.expires && *c.expires <= now;
    if (same != cookies_.end()) {
      if (expired) {
        cookies_.erase(same);
        continue;
      }
      c.created = same->created;  // a replaced cookie keeps its place
      *same = std::move(c);
    } else if (!expired) {
      c.created = next_created_++;
      cookies_.push_back(std::move(c));
    }
  }
}

std::string CookieStore::header_for(const std::string& url, Clock::time_point now) {
  const auto parts = parse_url(url);
  if (!parts) return {};
  const std::string host = lower(parts->host);
  const std::string path = path_of(*parts);
  const bool secure_channel = parts->scheme == "https" || parts->scheme == "wss";
  std::lock_guard lock(mutex_);
  // Expired cookies have to go before the selection, which does not test the time again. One that
  // expires exactly now is already gone.
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    // A host-only cookie needs the exact host; one with a Domain attribute also goes to the hosts
    // below that domain.
    if (c.host_only ? host != c.domain : !domain_matches(host, c.domain)) continue;
    if (!path_matches(path, c.path)) continue;
    if (c.secure && !secure_channel) continue;
    // These pointers lead into cookies_ and stay valid because the lock is held and the list is
    // not changed again before the return.
    matching.push_back(&c);
  }
  // Longer paths go first, so the more specific of two cookies with the same name leads; among
  // equal lengths the older one does.
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : matching) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

// Includes cookies that have expired since the last header_for call, as they are purged there.
std::size_t CookieStore::size() const {
  std::lock_guard lock(mutex_);
  return cookies_.size();
}

}  // namespace ostrevan::dxtrade
