/*
 * Starts the simulator through PeerProcess and wraps its control API in small HTTP calls. The
 * constructor reads the base URL and the control URL from the two printed lines, and get, post and
 * del put the control URL before their target. Those three all go through http_request, which
 * opens a new connection for each call and runs it to its end on a private io_context. The
 * remaining methods reduce the reply to a bool or to parsed JSON.
 */
#include "support/sim_process.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ostrevan::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// cast is needed since tolower is undefined for negative char values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct ParsedUrl {
  std::string host;
  std::string port;
  std::string target;
};

std::optional<ParsedUrl> parse_http_url(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  ParsedUrl p;
  p.host = authority.substr(0, colon);
  p.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  return p;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

std::vector<std::string> HttpReply::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const Headers& headers, std::chrono::milliseconds timeout) {
  HttpReply reply;
  const auto u = parse_http_url(url);
  if (!u) {
    reply.error = "not a plain http URL: " + url;
    return reply;
  }
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req{http::string_to_verb(method), u->target, 11};
  req.set(http::field::host, u->host + ":" + u->port);
  for (const auto& [n, v] : headers) req.insert(n, v);
  req.body() = body;
  // Sets Content-Length. POST and PUT get it even with an empty body, so the server knows that
  // none follows.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  req.keep_alive(false);
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit, so that a long reply such as a full request record is not
  // refused.
  parser.body_limit(256U * 1024U * 1024U);
  parser.skip(false);
  beast::flat_buffer buffer;
  beast::error_code result;

  // Set once for the whole exchange: connecting, writing and reading share this one time budget.
  stream.expires_after(timeout);
  // make_address accepts numeric addresses only and looks up no names, so "localhost" ends in the
  // error below.
  asio::ip::tcp::endpoint ep(asio::ip::make_address(u->host, result), static_cast<unsigned short>(std::stoi(u->port)));
  if (result) {
    reply.error = result.message();
    return reply;
  }
  // Each handler starts the next step only on success. After a failure no work is left, so run()
  // returns with the error in result. Capturing by reference works because run() finishes inside
  // this function.
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) {
        result = wec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code rec, std::size_t) { result = rec; });
    });
  });
  ioc.run();  // the stream's expiry bounds every step
  // A reply cut off midway counts as failed too: status stays 0 and the part already received is
  // dropped.
  if (result) {
    reply.error = result.message();
    return reply;
  }
  auto res = parser.release();
  reply.status = static_cast<int>(res.result_int());
  reply.body = std::move(res.body());
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return reply;
}

namespace {

// An explicit "--port" is kept; otherwise the child is given port 0.
std::vector<std::string> sim_args(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--port") == args.end()) {
    args.insert(args.begin(), {"--port", "0"});
  }
  return args;
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args, std::chrono::milliseconds timeout)
    : process_(OSTREVAN_SIM_PATH, sim_args(std::move(args)), "simulator", "URLs", 2, timeout) {
  if (!process_.ok()) return;
  base_url_ = process_.lines()[0];
  const std::string& second = process_.lines()[1];
  const std::string prefix = "control ";
  control_url_ = second.rfind(prefix, 0) == 0 ? second.substr(prefix.size()) : base_url_;
}

HttpReply SimProcess::get(const std::string& target) const { return http_request("GET", control_url_ + target); }

HttpReply SimProcess::post(const std::string& target, const std::string& body) const {
  return http_request("POST", control_url_ + target, body, {{"Content-Type", "application/json"}});
}

HttpReply SimProcess::del(const std::string& target) const { return http_request("DELETE", control_url_ + target); }

bool SimProcess::set_faults(const std::string& json) const { return post("/__sim/faults", json).status == 200; }

bool SimProcess::set_quote_rate(double per_second) const {
  return post("/__sim/quote-rate", nlohmann::json{{"rate", per_second}}.dump()).status == 200;
}

// The query string alone selects raw sending; the text goes out unchanged as the body in both
// cases.
bool SimProcess::push(const std::string& text, bool raw) const {
  return post(raw ? "/__sim/push?raw=1" : "/__sim/push", text).status == 200;
}

nlohmann::json SimProcess::requests() const {
  const auto r = get("/__sim/requests");
  if (r.status != 200) return nlohmann::json::array();
  // A 200 reply whose body is not JSON gives a discarded value rather than the empty array;
  // state() does the same.
  return nlohmann::json::parse(r.body, nullptr, false);
}

bool SimProcess::clear_requests() const { return del("/__sim/requests").status == 200; }

nlohmann::json SimProcess::state() const {
  const auto r = get("/__sim/state");
  // Null marks a failed call, which keeps it apart from an empty state object.
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace ostrevan::test
