// URL parsing and query encoding on Windows: WinHTTP's URL parser (the one the requests themselves use) and
// the socket library's address parser.
#include "dxtrade/platform/url.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>

#include "dxtrade/platform/winhttp_support.hpp"

namespace ostrevan::dxtrade {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

boost::system::result<UrlParts, std::string> parse_url(const std::string& url) {
  // WinHTTP knows http and https only: a ws or wss address is read as its http twin, which has the same form.
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return {boost::system::in_place_error, "Malformed input to a URL function"};
  const std::string scheme = lower(url.substr(0, sep));
  std::string as_http;
  if (scheme == "http" || scheme == "ws") {
    as_http = "http" + url.substr(sep);
  } else if (scheme == "https" || scheme == "wss") {
    as_http = "https" + url.substr(sep);
  } else {
    return {boost::system::in_place_error, "Unsupported URL scheme " + scheme};
  }
  if (as_http.find_first_of(" \t\r\n") != std::string::npos) {
    return {boost::system::in_place_error, "Malformed input to a URL function"};
  }
  const std::wstring wide = winhttp::widen(as_http);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = static_cast<DWORD>(-1);
  c.dwHostNameLength = static_cast<DWORD>(-1);
  c.dwUrlPathLength = static_cast<DWORD>(-1);
  c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() || !::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &c)) {
    return {boost::system::in_place_error,
            "Malformed input to a URL function: " + winhttp::error_text(::GetLastError())};
  }
  UrlParts parts;
  parts.scheme = scheme;
  // The authority exactly as written (after "://", up to the next "/", "?" or "#").
  const auto start = sep + 3;
  const auto end = url.find_first_of("/?#", start);
  parts.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials in the authority never go into a Host header.
  if (const auto at = parts.authority.rfind('@'); at != std::string::npos) parts.authority.erase(0, at + 1);

  parts.host = winhttp::narrow(std::wstring_view(c.lpszHostName, c.dwHostNameLength));
  parts.port = c.nPort;
  if (!parts.authority.empty() && parts.authority.front() == '[') {
    // An IPv6 literal: taken from the text itself (not every WinHTTP splits one correctly).
    const auto close = parts.authority.find(']');
    if (close == std::string::npos) return {boost::system::in_place_error, "Malformed input to a URL function"};
    parts.host = parts.authority.substr(1, close - 1);
  }
  if (parts.host.empty()) return {boost::system::in_place_error, "No host part in the URL"};
  const std::string path = winhttp::narrow(std::wstring_view(c.lpszUrlPath, c.dwUrlPathLength));
  std::string extra = winhttp::narrow(std::wstring_view(c.lpszExtraInfo, c.dwExtraInfoLength));
  if (const auto hash = extra.find('#'); hash != std::string::npos) extra.erase(hash);
  parts.target = (path.empty() ? "/" : path) + extra;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
  }
  return false;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace ostrevan::dxtrade
