// URL parsing and query encoding on Linux: libcurl's URL parser and escaping, the C library's address parser.
#include "dxtrade/platform/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace ostrevan::dxtrade {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::uint16_t default_port(std::string_view scheme) { return (scheme == "https" || scheme == "wss") ? 443 : 80; }

}  // namespace

boost::system::result<UrlParts, std::string> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return {boost::system::in_place_error, "out of memory"};
  // Accept the ws/wss schemes too: libcurl here is built without WebSocket support, but the parser only
  // has to split the text.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return {boost::system::in_place_error, curl_url_strerror(rc)};
  }
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) -> CURLUcode {
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(handle.get(), part, &raw, flags);
    CurlText owned(raw);
    if (rc == CURLUE_OK && raw) out = raw;
    return rc;
  };
  UrlParts parts;
  if (const auto rc = get(CURLUPART_SCHEME, 0, parts.scheme); rc != CURLUE_OK)
    return {boost::system::in_place_error, curl_url_strerror(rc)};
  parts.scheme = lower(parts.scheme);
  if (const auto rc = get(CURLUPART_HOST, 0, parts.host); rc != CURLUE_OK)
    return {boost::system::in_place_error, curl_url_strerror(rc)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  std::string port_text;
  if (get(CURLUPART_PORT, 0, port_text) == CURLUE_OK && !port_text.empty()) {
    parts.port = static_cast<std::uint16_t>(std::stoul(port_text));
  } else {
    parts.port = default_port(parts.scheme);
  }
  std::string path;
  std::string query;
  get(CURLUPART_PATH, 0, path);
  get(CURLUPART_QUERY, 0, query);
  parts.target = path.empty() ? "/" : path;
  if (!query.empty()) parts.target += "?" + query;

  // The authority exactly as written (after "://", up to the next "/", "?" or "#").
  const auto sep = url.find("://");
  if (sep != std::string::npos) {
    const auto start = sep + 3;
    const auto end = url.find_first_of("/?#", start);
    parts.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Credentials in the authority never go into a Host header.
    if (const auto at = parts.authority.rfind('@'); at != std::string::npos) parts.authority.erase(0, at + 1);
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
  }
  return false;
}

std::string encode_query_value(std::string_view value) {
  // curl_easy_escape encodes every byte outside the unreserved set, which is what a query value needs.
  CurlText escaped(curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace ostrevan::dxtrade
