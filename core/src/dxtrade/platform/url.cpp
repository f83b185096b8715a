/*
 * Prepares the configured base address for use: strips trailing slashes, accepts or refuses its
 * scheme, and rewrites it as the push-stream address. The check relies on parse_url and
 * is_loopback_host, while the rewriting works on the text alone and reports no error, so an
 * address should pass the check first.
 */
#include "dxtrade/platform/url.hpp"

#include <algorithm>
#include <cctype>

namespace ostrevan::dxtrade {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string trim_base_url(std::string_view configured) {
  while (!configured.empty() && configured.back() == '/') configured.remove_suffix(1);
  return std::string(configured);
}

boost::system::result<void, std::string> check_base_url(const std::string& base_url) {
  const std::string needed =
      "base_url " + base_url + " must be an https:// address (plain http:// is accepted only for a loopback host)";
  // A text that cannot be parsed falls through both tests and gets the same refusal; the parser's
  // own reason is not passed on.
  auto parts = parse_url(base_url);
  if (parts && parts->scheme == "https") return {};
  if (parts && parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return {boost::system::in_place_error, needed};
}

std::string stream_url(std::string_view base_url) {
  // Schemes are case-insensitive: "HTTPS://host" passes the base-URL check and must give "wss://host".
  std::string url;
  // Eight characters are the length of the longer prefix, and substr accepts a shorter text. Only
  // this copy is lowered; the host and path below come from base_url with their case kept.
  const std::string start = lower(base_url.substr(0, 8));
  if (start.starts_with("https://")) {
    url = "wss://" + std::string(base_url.substr(8));
  } else if (start.starts_with("http://")) {
    url = "ws://" + std::string(base_url.substr(7));
  } else {
    url = std::string(base_url);
  }
  // The path is appended as it is, so a slash left at the end of base_url would be doubled here.
  url +=
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
      "&guest-mode=false";
  return url;
}

}  // namespace ostrevan::dxtrade
