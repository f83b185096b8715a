#pragma once
// Addresses of the DXtrade platform: the base URL, the safe-scheme rule, the push-stream URL and query
// values. Pure functions; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace ostrevan::dxtrade {

// The configured base URL with every trailing "/" removed.
std::string trim_base_url(std::string_view configured);

// The parts of an absolute http/https/ws/wss URL that a socket needs.
struct UrlParts {
  std::string scheme;      // lower case: "https", "http", "wss", "ws"
  std::string host;        // without brackets for IPv6
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string authority;   // the text after "://" up to the next "/" (the Host header)
  std::string target;      // path and query, at least "/"
};

// Fails with the URL parser's reason (for example "Malformed input to a URL function").
boost::system::result<UrlParts, std::string> parse_url(const std::string& url);

// True for 127.0.0.0/8, ::1 and "localhost" (any case).
bool is_loopback_host(std::string_view host);

// The login sends the trader's password, so the base URL must use https; plain http is accepted only
// when the host is this machine's loopback interface (the platform simulator). Returns the reason as the
// error text when the address is refused.
boost::system::result<void, std::string> check_base_url(const std::string& base_url);

// "https://" -> "wss://", "http://" -> "ws://" (the scheme in any case), then "/client/connector?..." with the tracking id "0".
std::string stream_url(std::string_view base_url);

// Percent-encodes a text for use as one URL query value (every byte except A-Z a-z 0-9 - . _ ~).
std::string encode_query_value(std::string_view value);

}  // namespace ostrevan::dxtrade
