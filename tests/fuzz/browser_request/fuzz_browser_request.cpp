// Feeds arbitrary bytes, as a browser-mode client would send them, through the HTTP request parser with the
// server's limits and then the access check, and checks the decision:
//  - nothing crashes; the parser never takes more than the header limit;
//  - a request is let in only with the exact token right after the first slash, a Host naming this server
//    and no Origin but its own, and what it is let into is the part after the token;
//  - a peer that is not on this machine is refused whatever it sends.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "window/browser_access.hpp"

namespace {

namespace http = boost::beast::http;
using namespace ostrevan;

constexpr std::uint16_t port = 8765;
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
constexpr std::size_t header_limit = 16 * 1024;  // as the server sets it

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_browser_request: %s\n", what);
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Several requests on one connection, as keep-alive sends them.
  std::size_t used = 0;
  for (int n = 0; n < 4 && used < bytes.size(); ++n) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(0);
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t taken = parser.put(boost::asio::buffer(bytes.substr(used)), ec);
    if (ec || !parser.is_header_done()) return 0;
    if (taken > header_limit + 4) fail("the parser took more than the header limit");
    used += taken;
    if (!parser.is_done()) return 0;  // a body: the server refuses it (body limit 0)

    const auto& req = parser.get();
    AccessRequest access;
    access.peer_is_loopback = true;
    access.host = req[http::field::host];
    const auto origin = req.find(http::field::origin);
    if (origin != req.end()) access.origin = origin->value();
    access.target = req.target();

    const AccessDecision d = check_access(access, port, token);
    const std::string_view target = access.target;
    const std::string_view host = access.host;
    switch (d.kind) {
      case AccessDecision::Kind::allow:
      case AccessDecision::Kind::redirect: {
        if (!starts_with(target, "/") || !starts_with(target.substr(1), token)) fail("let in without the token");
        if (host != "127.0.0.1:8765" && lower(host) != "localhost:8765") fail("let in with a foreign Host");
        if (access.origin && *access.origin != "http://127.0.0.1:8765" &&
            !(starts_with(*access.origin, "http://") && lower(*access.origin) == "http://localhost:8765"))
          fail("let in from a foreign origin");
        if (!d.reason.empty()) fail("a reason on an allowed request");
        if (d.kind == AccessDecision::Kind::allow) {
          const auto rest = target.substr(1 + token.size());
          if (!starts_with(rest, "/") || !starts_with(rest.substr(1), d.path))
            fail("the path is not what follows the token");
          if (d.path.find('?') != std::string::npos || d.path.find('#') != std::string::npos)
            fail("the query reached the path");
        } else if (const auto rest = target.substr(1 + token.size());
                   !rest.empty() && rest[0] != '?' && rest[0] != '#') {
          fail("redirected with something after the token");
        }
        break;
      }
      case AccessDecision::Kind::refuse:
        if (d.reason.empty()) fail("refused without a reason");
        if (d.reason.find(token) != std::string::npos) fail("the reason shows the token");
        break;
    }
    (void)boost::beast::websocket::is_upgrade(req);

    access.peer_is_loopback = false;
    if (check_access(access, port, token).kind != AccessDecision::Kind::refuse) fail("a remote peer let in");
  }
  return 0;
}
