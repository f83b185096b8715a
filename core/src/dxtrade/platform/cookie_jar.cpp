#include "dxtrade/platform/cookie_jar.hpp"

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
    if (const auto semi = pair.find(';'); semi != std::string_view::npos) pair = pair.substr(0, semi);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    cookies_.insert_or_assign(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
  }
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
