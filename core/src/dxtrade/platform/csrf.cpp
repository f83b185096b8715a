/*
 * Finds the token by forward text searches, each starting from the match before it, without
 * parsing the HTML.
 */
#include "dxtrade/platform/csrf.hpp"

namespace ostrevan::dxtrade {

std::string scrape_csrf_token(std::string_view page) {
  constexpr std::string_view name_marker = "name=\"csrf\"";
  constexpr std::string_view content_marker = "content=\"";
  const auto name_at = page.find(name_marker);
  if (name_at == std::string_view::npos) return {};
  const auto content_at = page.find(content_marker, name_at);
  if (content_at == std::string_view::npos) return {};
  const auto start = content_at + content_marker.size();
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  // The token is copied out of the view, so it stays valid after the page text is gone.
  return std::string(page.substr(start, end - start));
}

}  // namespace ostrevan::dxtrade
