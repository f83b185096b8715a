#pragma once
// The HTTP agent of one platform connection (libcurl on Linux; WinHTTP on Windows, with the Windows certificate
// store and the system's proxy settings, and without OSTREVAN_CA_FILE: see http_agent_windows.cpp).
//
// Browser-like settings: the fixed user agent, a 30-second connect time-out, up to 5 redirects followed
// (each hop's cookies recorded; the request's own Cookie header dropped on every hop; X-CSRF-Token and
// X-Atmosphere-tracking-id dropped once a hop leaves the request's origin; a redirect to anything but https,
// or plain http on a loopback host, refused as a transport failure "Refused a redirect from ..."; so is a
// redirect that would re-send a request's body, the login's password above all, to another origin: a 307/308,
// or a 301/302 of a PUT or DELETE; a 303, or a 301/302 of a POST, goes on as a GET without the body and
// without its Content-Type), decoding of every
// content coding the requests advertise (gzip, deflate, br, zstd), no proxy from the environment, TLS
// certificates always verified. It keeps a cookie store with the usual browser rules for the life of the
// agent and adds its matching cookies as one more Cookie header to every request.
//
// `request` may be called from several threads at once; connections, TLS sessions, DNS entries and the
// cookie store are shared between the calls.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "dxtrade/platform/headers.hpp"

namespace ostrevan::dxtrade {

struct AgentOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // Whole exchange, redirects included. Zero: no limit.
  std::chrono::milliseconds request_timeout{30'000};
  long max_redirects = 5;
  // PEM file of the certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
};

struct HttpReply {
  long status = 0;
  std::string url;                       // final URL after redirects
  std::vector<std::string> set_cookies;  // "Set-Cookie" values of the final response, in order
  std::string body;                      // decoded body (what could be read of it)
  // Set when the status and headers arrived but the body could not be read (the client's description).
  std::optional<std::string> body_error;
};

// A transport failure (no connection, TLS, time-out before a reply): the client's description.
struct HttpFailure {
  std::string description;
};

class HttpAgent {
 public:
  explicit HttpAgent(AgentOptions options = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends one request. `body` absent: no body (a POST then sends an empty one). A reply of any status is
  // a success here; only a transport failure is an error.
  boost::system::result<HttpReply, HttpFailure> request(std::string_view method, const std::string& url,
                                                        const HeaderList& headers,
                                                        const std::optional<std::string>& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrevan::dxtrade
