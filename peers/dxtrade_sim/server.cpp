// Request handling of the simulator: login page, login, REST endpoints, control API, and what goes onto the push
// streams. The sockets themselves are in net.cpp.
#include "server.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http/field.hpp>
#include <zlib.h>

#include "atmosphere.hpp"

namespace ostrevan::sim {

namespace {

// Beyond this many entries the oldest one leaves, so a long run keeps a bounded request log.
constexpr std::size_t max_recorded_requests = 20000;
// Must equal the length the constructor gives ring_, because a quote's slot is its sequence number
// modulo this value.
constexpr std::size_t quote_ring_size = 1U << 16U;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t epoch_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query values: "+" and "%20" both stand for a space, as a servlet container reads them.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void split_target(std::string_view target, std::string& path, std::map<std::string, std::string>& query) {
  const auto q = target.find('?');
  path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    query.emplace(std::move(name), std::move(value));  // the first occurrence wins
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Every name=value pair of every Cookie header, in order (a client may send two Cookie headers).
std::vector<std::pair<std::string, std::string>> request_cookies(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      const auto semi = v.find(';');
      const std::string_view item = v.substr(0, semi);
      const auto eq = item.find('=');
      if (eq != std::string_view::npos) out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
      if (semi == std::string_view::npos) break;
      v = v.substr(semi + 1);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_int(const std::string& s) {
  std::int64_t v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return v;
}

std::string gzip(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return in;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A trading request as either body form carries it. Returns an error text for a body of the wrong shape.
std::string read_order(const Json& b, const std::string& session_account, OrderRequest& r) {
  if (!b.is_object()) return "order body must be a JSON object";
  auto text = [&](const Json& o, const char* key, std::string& out) -> bool {
    if (!o.contains(key) || o[key].is_null()) return true;
    if (!o[key].is_string()) return false;
    out = o[key].get<std::string>();
    return true;
  };
  r.account_id.clear();
  if (!text(b, "accountId", r.account_id)) return "accountId must be a string";
  if (r.account_id.empty()) r.account_id = session_account;
  if (!b.contains("legs") || !b["legs"].is_array() || b["legs"].empty() || !b["legs"][0].is_object())
    return "legs must be an array with one leg object";
  const Json& leg = b["legs"][0];
  if (leg.contains("instrumentId") && !leg["instrumentId"].is_null()) {
    if (leg["instrumentId"].is_number_integer())
      r.instrument_id = leg["instrumentId"].get<std::int64_t>();
    else if (leg["instrumentId"].is_string())
      r.instrument_id = parse_int(leg["instrumentId"].get<std::string>());
    else
      return "legs[0].instrumentId must be an integer";
  }
  if (!text(leg, "symbol", r.symbol)) return "legs[0].symbol must be a string";
  if (!text(leg, "positionEffect", r.position_effect)) return "legs[0].positionEffect must be a string";
  if (!text(leg, "positionCode", r.position_code)) return "legs[0].positionCode must be a string";
  if (!text(b, "orderSide", r.side)) return "orderSide must be a string";
  if (!text(b, "orderType", r.type) || r.type.empty()) return "orderType must be a string";
  if (!b.contains("quantity") || !b["quantity"].is_number()) return "quantity must be a number";
  r.quantity = b["quantity"].get<double>();
  if (b.contains("limitPrice") && !b["limitPrice"].is_null()) {
    if (!b["limitPrice"].is_number()) return "limitPrice must be a number";
    // Public clients send 0 as the limit price of market orders.
    if (r.type == "LIMIT" || r.type == "STOP_LIMIT") r.limit_price = b["limitPrice"].get<double>();
  }
  if (b.contains("stopPrice") && !b["stopPrice"].is_null()) {
    if (!b["stopPrice"].is_number()) return "stopPrice must be a number";
    r.stop_price = b["stopPrice"].get<double>();
  }
  if (!text(b, "timeInForce", r.time_in_force)) return "timeInForce must be a string";
  if (b.contains("requestId") && b["requestId"].is_string()) r.request_id = b["requestId"].get<std::string>();
  return {};
}

const Json default_malformed_kinds =
    Json::array({"truncated_json", "wrong_types", "fake_uuid", "lone_surrogate", "non_numeric_length", "empty_parts",
                 "binary_invalid_utf8", "unknown_type"});

}  // namespace

// ---------------------------------------------------------------------------------------------- set-up

SimServer::~SimServer() = default;

void SimServer::record_sent(Json entry) {
  if (!sent_log_) return;
  entry["time_us"] = epoch_us();
  const std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), sent_log_.get());
  std::fflush(sent_log_.get());
}

std::string SimServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::string SimServer::control_url() const {
  if (control_acceptor_) return "http://127.0.0.1:" + std::to_string(control_acceptor_->local_endpoint().port());
  return base_url();
}

// Zero or a negative setting counts as 1, so a frame carries at least one message.
int SimServer::messages_per_frame() const { return std::max(1, fault_int("messages_per_frame")); }
bool SimServer::split_messages() const { return fault_flag("split_messages"); }

std::size_t SimServer::split_point(std::size_t size) {
  if (size < 2) return size;
  std::uniform_int_distribution<std::size_t> d(1, size - 1);
  return d(wire_rng_);
}

bool SimServer::fault_flag(const char* key) const {
  const auto it = faults_.find(key);
  if (it == faults_.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty() && it->get<std::string>() != "false";
  return false;
}

int SimServer::fault_int(const char* key) const {
  const auto it = faults_.find(key);
  if (it == faults_.end()) return 0;
  if (it->is_number()) return it->get<int>();
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return 0;
}

std::string SimServer::fault_text(const char* key) const {
  const auto it = faults_.find(key);
  if (it == faults_.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void SimServer::apply_faults(const Json& j) {
  static const std::set<std::string> stored = {"reject_login",       "login_not_json",
                                               "no_csrf_token",      "no_account_id",
                                               "rest_error_status",  "rest_error_paths",
                                               "rest_delay_ms",      "redirect",
                                               "renew_cookie",       "gzip",
                                               "silent_stream",      "rest_needs_stream",
                                               "messages_per_frame", "split_messages",
                                               "upgrade_status",     "login_account",
                                               "csrf_after_login",   "orders_changes_only",
                                               "rest_reply",         "resend_account_state",
                                               "redirect_to",        "close_after_handshake",
                                               "redirect_status",    "no_empty_positions",
                                               "hold_positions"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "close_stream" || it.key() == "malformed" || it.key() == "stall_stream") continue;
    if (stored.count(it.key()) == 0) throw std::invalid_argument("unknown fault switch " + it.key());
  }
  const bool held = fault_flag("hold_positions");
  for (auto it = j.begin(); it != j.end(); ++it)
    if (stored.count(it.key()) != 0) faults_[it.key()] = it.value();
  // Positions held back go out once released, as a lagging platform sends them at last.
  if (held && !fault_flag("hold_positions")) {
    for (auto& [account, sent] : positions_sent_) {
      Json positions = market_.positions_body(account);
      if (positions == sent) continue;
      auto to = streams_on(account);
      if (to.empty()) continue;
      sent = positions;
      push(to, "POSITIONS", account, std::move(positions));
    }
  }
  if (j.contains("malformed") && !(j["malformed"].is_boolean() && !j["malformed"].get<bool>()))
    send_malformed(j["malformed"]);
  if (j.contains("stall_stream") && j["stall_stream"].is_boolean() && j["stall_stream"].get<bool>()) stall_streams();
  if (j.contains("close_stream")) {
    const Json& c = j["close_stream"];
    if (c.is_string() && c.get<std::string>() == "drop")
      close_streams(true);
    else if (c.is_boolean() ? c.get<bool>() : !c.is_null())
      close_streams(false);
  }
}

// ---------------------------------------------------------------------------------------------- HTTP

void SimServer::record(const Request& req) {
  Json r;
  r["seq"] = ++request_seq_;
  r["time_ms"] = Market::now_ms();
  r["method"] = std::string(req.method_string());
  r["target"] = std::string(req.target());
  r["headers"] = Json::array();
  for (const auto& f : req) r["headers"].push_back(Json::array({std::string(f.name_string()), std::string(f.value())}));
  r["body"] = req.body();
  requests_.push_back(std::move(r));
  if (requests_.size() > max_recorded_requests) requests_.pop_front();
}

void SimServer::record_ws_text(const std::string& text) {
  Json r;
  r["seq"] = ++request_seq_;
  r["time_ms"] = Market::now_ms();
  r["method"] = "WS-TEXT";
  r["target"] = "/client/connector";
  r["headers"] = Json::array();
  r["body"] = text;
  requests_.push_back(std::move(r));
  if (requests_.size() > max_recorded_requests) requests_.pop_front();
}

std::shared_ptr<LoginSession> SimServer::session_of(const Request& req) const {
  for (const auto& [name, value] : request_cookies(req)) {
    if (name != "JSESSIONID") continue;
    if (auto it = sessions_.find(value); it != sessions_.end()) return it->second;
  }
  return nullptr;
}

std::string SimServer::new_session_id() { return random_hex(ids_, 16, true) + ".sim1"; }

void SimServer::set_cookie(Response& res, const std::string& name, const std::string& value) const {
  res.insert(http::field::set_cookie, name + "=" + value + "; Path=/" + (tls_ ? "; Secure" : "") + "; HttpOnly");
}

SimServer::Reply SimServer::json_reply(int status, const Json& body) const {
  Reply r;
  r.res.result(static_cast<unsigned>(status));
  r.res.set(http::field::content_type, "application/json; charset=UTF-8");
  r.res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

SimServer::Reply SimServer::message_reply(int status, const std::string& message) const {
  return json_reply(status, Json{{"message", message}});
}

SimServer::Reply SimServer::handle_http(Request& req) {
  std::string path;
  std::map<std::string, std::string> query;
  split_target(req.target(), path, query);
  if (path.rfind("/__sim/", 0) == 0) {
    try {
      return control(req, path, query);
    } catch (const std::exception& e) {
      return message_reply(400, e.what());
    }
  }
  record(req);
  const bool redirectable = path == "/" || path.rfind("/api/", 0) == 0;
  // redirect_to: an origin ("https://host:port") that the one redirect points to instead of this server.
  const std::string elsewhere = fault_text("redirect_to");
  const std::string redirect = elsewhere.empty() ? fault_text("redirect") : std::string("once");
  if (redirectable && (redirect == "once" || redirect == "loop")) {
    const auto marker = query.find("__sim_redirected");
    if (redirect == "loop" || marker == query.end()) {
      // Keep the method and body on the second request (307); a page load is an ordinary 302.
      const int n = marker == query.end() ? 1 : static_cast<int>(parse_int(marker->second).value_or(0)) + 1;
      std::string target(req.target());
      if (const auto pos = target.find("__sim_redirected="); pos != std::string::npos)
        target.erase(pos > 0 ? pos - 1 : pos);
      target += (target.find('?') == std::string::npos ? "?" : "&");
      target += "__sim_redirected=" + std::to_string(n);
      Reply r;
      // redirect_status: the status of the redirect of anything but a GET (301, 302, 303, 307, 308).
      const int other = fault_int("redirect_status") > 0 ? fault_int("redirect_status") : 307;
      r.res.result(req.method() == http::verb::get ? http::status::found : static_cast<http::status>(other));
      r.res.set(http::field::location, elsewhere + target);
      finish(req, r);
      return r;
    }
  }
  Reply r;
  try {
    if (path == "/" || path == "/index.html") {
      r = req.method() == http::verb::get ? login_page(req) : message_reply(405, "Method not allowed");
    } else if (path == "/client/connector") {
      // The browser's close request (X-Atmosphere-Transport=close) and any other plain request there.
      r.res.result(http::status::ok);
    } else if (path == "/api/auth/login") {
      r = req.method() == http::verb::post ? login(req) : message_reply(405, "Method not allowed");
    } else if (path.rfind("/api/", 0) == 0) {
      r = api(req, path, query);
    } else {
      r = message_reply(404, "Not found");
    }
  } catch (const std::exception& e) {
    r = message_reply(500, std::string("Internal error: ") + e.what());
  }
  finish(req, r);
  return r;
}

void SimServer::finish(const Request& req, Reply& r) {
  const std::string_view target = req.target();
  const bool is_api = target.rfind("/api/", 0) == 0;
  if (is_api) r.delay = std::chrono::milliseconds(std::max(0, fault_int("rest_delay_ms")));
  const bool rest = is_api && target.rfind("/api/auth/login", 0) != 0 && target.rfind("/api/accounts/switch", 0) != 0;
  if (rest && fault_flag("renew_cookie")) {
    std::string name = fault_text("renew_cookie");
    if (name.empty() || name == "true") name = "DXTFID";
    set_cookie(r.res, name, name == "DXTFID" ? "\"" + random_hex(ids_, 8, false) + "\"" : random_hex(ids_, 12, false));
  }
  if (fault_flag("gzip") && !r.res.body().empty()) {
    const auto ae = req[http::field::accept_encoding];
    if (ae.find("gzip") != std::string_view::npos) {
      r.res.body() = gzip(r.res.body());
      r.res.set(http::field::content_encoding, "gzip");
      r.res.set(http::field::vary, "Accept-Encoding");
    }
  }
}

SimServer::Reply SimServer::login_page(const Request& req) {
  Reply r;
  auto s = session_of(req);
  if (!s) {
    s = std::make_shared<LoginSession>();
    s->id = new_session_id();
    s->csrf = random_hex(ids_, 24, false);
    sessions_[s->id] = s;
    set_cookie(r.res, "JSESSIONID", s->id);
    set_cookie(r.res, "DXTFID", "\"" + random_hex(ids_, 8, false) + "\"");
  }
  std::string meta;
  const Json& no_token = faults_["no_csrf_token"];
  if (no_token.is_string() && no_token.get<std::string>() == "no_content")
    meta = "<meta id=\"csrf-token\" name=\"csrf\" data-token=\"" + s->csrf + "\">\n";
  else if (!fault_flag("no_csrf_token"))
    meta = "<meta id=\"csrf-token\" name=\"csrf\" content=\"" + s->csrf + "\">\n";
  r.res.result(http::status::ok);
  r.res.set(http::field::content_type, "text/html; charset=UTF-8");
  r.res.body() =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
      meta +
      "<title>Web Trader (simulated)</title>\n</head>\n<body>\n"
      "<div id=\"root\">Simulated web trading platform.</div>\n"
      "<script>window.atmosphereFramework = \"2.3.2-javascript\";</script>\n</body>\n</html>\n";
  return r;
}

SimServer::Reply SimServer::login(const Request& req) {
  Json body;
  try {
    body = Json::parse(req.body());
  } catch (const std::exception&) {
    return message_reply(400, "Login body is not JSON");
  }
  if (!body.is_object() || !body.contains("username") || !body["username"].is_string() || !body.contains("password") ||
      !body["password"].is_string())
    return message_reply(400, "username and password are required");

  const Json& reject = faults_["reject_login"];
  if (reject.is_number_integer() && reject.get<int>() >= 400) {
    Reply r;
    r.res.result(static_cast<unsigned>(reject.get<int>()));
    r.res.set(http::field::content_type, "text/html; charset=UTF-8");
    r.res.body() = "<html><head><title>Access denied</title></head><body>Access denied</body></html>";
    return r;
  }
  if (fault_flag("login_not_json")) {
    Reply r;
    r.res.result(http::status::ok);
    r.res.set(http::field::content_type, "text/html; charset=UTF-8");
    r.res.body() = "<html><body>Welcome back</body></html>";
    return r;
  }
  const bool good = body["username"].get<std::string>() == options_.username &&
                    body["password"].get<std::string>() == options_.password;
  if (!good || (reject.is_boolean() && reject.get<bool>())) {
    Json j;
    j["loginInfoTO"] = {{"successful", false}, {"errorMessage", "Invalid login or password"}};
    return json_reply(200, j);
  }

  Reply r;
  auto old = session_of(req);
  std::shared_ptr<LoginSession> s;
  if (old && !fault_flag("csrf_after_login")) {
    s = old;  // the token scraped from the login page stays valid
  } else {
    s = std::make_shared<LoginSession>();
    s->csrf = random_hex(ids_, 24, false);
  }
  if (old) sessions_.erase(old->id);
  // A servlet container hands out a fresh session id at login.
  s->id = new_session_id();
  sessions_[s->id] = s;
  s->authenticated = true;
  const std::string wanted = fault_text("login_account");
  s->account = market_.find_account(wanted) != nullptr ? wanted : market_.accounts().front().id;
  set_cookie(r.res, "JSESSIONID", s->id);
  set_cookie(r.res, "DXTFID", "\"" + random_hex(ids_, 8, false) + "\"");
  Json j;
  j["loginInfoTO"] = {{"successful", true}, {"userLogin", options_.username}, {"accountId", s->account}};
  Reply ok = json_reply(200, j);
  for (const auto& f : r.res) ok.res.insert(f.name(), f.value());
  return ok;
}

SimServer::Reply SimServer::api(Request& req, const std::string& path,
                                const std::map<std::string, std::string>& query) {
  const int error_status = fault_int("rest_error_status");
  if (error_status >= 400) {
    bool hit = true;
    const Json& paths = faults_["rest_error_paths"];
    if (paths.is_array() && !paths.empty()) {
      hit = false;
      for (const auto& p : paths)
        if (p.is_string() && path.rfind(p.get<std::string>(), 0) == 0) hit = true;
    }
    if (hit) return message_reply(error_status, "Simulated failure " + std::to_string(error_status));
  }
  // A canned reply for one path (status and body text as given), for replies of unexpected shape.
  if (const auto canned = faults_.find("rest_reply"); canned != faults_.end() && canned->is_object()) {
    if (const auto it = canned->find(path); it != canned->end()) {
      Reply r;
      r.res.result(static_cast<unsigned>(it->is_object() ? it->value("status", 200) : 200));
      r.res.set(http::field::content_type, "application/json; charset=UTF-8");
      r.res.body() = it->is_object()   ? it->value("body", std::string())
                     : it->is_string() ? it->get<std::string>()
                                       : it->dump();
      return r;
    }
  }
  auto s = session_of(req);
  if (!s || !s->authenticated) return message_reply(401, "Authentication required");
  const auto method = req.method();
  if (method != http::verb::get) {
    const auto token = req["X-CSRF-Token"];
    if (token.empty() || token != s->csrf) return message_reply(403, "Invalid CSRF token");
  }
  if (fault_flag("rest_needs_stream") && !s->stream_seen)
    return message_reply(409, "No push connection for this session");

  auto param = [&](const char* k) -> std::string {
    const auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  auto parse_body = [&](Json& out) -> bool {
    try {
      out = Json::parse(req.body());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto order_reply = [&](const OrderResult& res) {
    if (res.http_status != 200) return message_reply(res.http_status, res.message);
    return json_reply(200, Json{{"orderId", res.order_id}, {"updateOrderId", res.order_id}});
  };
  auto mine = [&](std::shared_ptr<LoginSession> owner) {
    std::vector<std::shared_ptr<PushStream>> v;
    for (auto& st : live_streams())
      if (st->session == owner) v.push_back(st);
    return v;
  };

  if (path == "/api/accounts/switch") {
    if (method != http::verb::post) return message_reply(405, "Method not allowed");
    const std::string id = param("accountId");
    if (market_.find_account(id) == nullptr) return message_reply(404, "Account " + id + " not found");
    // A switch to the account already current changes nothing, so nothing is pushed (unless asked to).
    const bool changed = s->account != id;
    s->account = id;
    auto to = mine(s);
    if (changed || fault_flag("resend_account_state")) {
      push(to, "ACCOUNT_SWITCHED", id, Json{{"accountId", id}});
      push_account_state(to, id);
    }
    Reply r = json_reply(200, Json::object());
    set_cookie(r.res, "DXTFID", "\"" + random_hex(ids_, 8, false) + "\"");
    return r;
  }
  if (path == "/api/prospectiveMetrics/orders/single" || path == "/api/orders/single") {
    if (method != http::verb::post) return message_reply(405, "Method not allowed");
    Json b;
    if (!parse_body(b)) return message_reply(400, "Order body is not JSON");
    OrderRequest r;
    if (auto err = read_order(b, s->account, r); !err.empty()) return message_reply(400, err);
    if (path == "/api/orders/single") return order_reply(market_.place(r));
    std::optional<std::size_t> i;
    if (r.instrument_id) i = market_.find_instrument(*r.instrument_id);
    if (!i) i = market_.find_instrument(r.symbol);
    if (!i) return message_reply(400, "Unknown instrument " + r.symbol);
    const auto& q = market_.quote(*i);
    const double px =
        static_cast<double>(r.quantity >= 0 ? q.ask : q.bid) / std::pow(10.0, market_.instruments()[*i].precision);
    const double value = std::fabs(r.quantity) * px;
    Json j;
    j["accountId"] = r.account_id;
    j["margin"] = std::round(value * 50.0) / 100.0;
    j["commission"] = 0;
    j["estimatedCost"] = std::round(value * 100.0) / 100.0;
    j["availableFunds"] = market_.metrics_body(r.account_id)["allMetrics"]["availableFunds"];
    return json_reply(200, j);
  }
  if (path == "/api/orders/cancel") {
    if (method != http::verb::delete_) return message_reply(405, "Method not allowed");
    const std::string acct = param("accountId");
    if (market_.find_account(acct) == nullptr) return message_reply(404, "Account " + acct + " not found");
    return order_reply(market_.cancel(acct, param("orderChainId")));
  }
  if (path == "/api/positions/close") {
    if (method != http::verb::post) return message_reply(405, "Method not allowed");
    Json b;
    if (!parse_body(b) || !b.is_object()) return message_reply(400, "Close body is not a JSON object");
    const std::string& form = options_.close_form;
    std::string account = s->account, code, symbol;
    auto text_of = [](const Json& o, const char* k) {
      return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
    };
    if (b.contains("positionKey") && form != "legs") {
      const Json& k = b["positionKey"];
      if (!k.is_object()) return message_reply(400, "positionKey must be an object");
      if (!text_of(k, "accountId").empty()) account = text_of(k, "accountId");
      code = text_of(k, "positionCode");
      symbol = text_of(k, "symbol");
    } else if (b.contains("legs") && form != "key") {
      OrderRequest r;
      if (auto err = read_order(b, s->account, r); !err.empty()) return message_reply(400, err);
      account = r.account_id;
      code = r.position_code;
      symbol = r.symbol;
      if (symbol.empty() && r.instrument_id)
        if (auto i = market_.find_instrument(*r.instrument_id)) symbol = market_.instruments()[*i].symbol;
    } else {
      return message_reply(400, "Unsupported close-position body");
    }
    if (market_.find_account(account) == nullptr) return message_reply(403, "Account " + account + " is not available");
    return order_reply(market_.close_position(account, code, symbol));
  }
  if (path == "/api/suggest") {
    if (method != http::verb::get) return message_reply(405, "Method not allowed");
    return json_reply(200, market_.suggest_body(param("text")));
  }
  if (path == "/api/instruments/info") {
    if (method != http::verb::get) return message_reply(405, "Method not allowed");
    auto i = market_.find_instrument(param("symbol"));
    if (!i) return message_reply(404, "Unknown symbol " + param("symbol"));
    return json_reply(200, market_.instrument_info_json(*i));
  }
  if (path == "/api/instruments/subscribeInstrumentSymbols") {
    if (method != http::verb::put) return message_reply(405, "Method not allowed");
    Json b;
    if (!parse_body(b) || !b.is_object() || !b.contains("instruments") || !b["instruments"].is_array())
      return message_reply(400, "instruments must be an array");
    Json found = Json::array();
    for (const auto& sym : b["instruments"]) {
      if (!sym.is_string()) return message_reply(400, "instruments must hold strings");
      if (auto i = market_.find_instrument(sym.get<std::string>())) found.push_back(market_.instrument_json(*i));
    }
    if (!found.empty()) push(mine(s), "INSTRUMENTS", nullptr, found);
    return json_reply(200, Json::object());
  }
  if (path == "/api/marketdata") {
    if (method != http::verb::put) return message_reply(405, "Method not allowed");
    Json b;
    if (!parse_body(b) || !b.is_object()) return message_reply(400, "Market-data body is not a JSON object");
    Json quotes = Json::array();
    for (const char* key : {"symbolsToAdd", "symbolsToRemove"}) {
      if (!b.contains(key)) continue;
      if (!b[key].is_array()) return message_reply(400, std::string(key) + " must be an array");
      for (const auto& sym : b[key]) {
        if (!sym.is_string()) return message_reply(400, std::string(key) + " must hold strings");
        const std::string name = sym.get<std::string>();
        if (std::string(key) == "symbolsToRemove") {
          s->market_data.erase(name);
        } else {
          s->market_data.insert(name);
          if (auto i = market_.find_instrument(name)) quotes.push_back(market_.quote_json(*i));
        }
      }
    }
    if (!quotes.empty()) push(mine(s), "QUOTE", nullptr, quotes);
    return json_reply(200, Json::object());
  }
  if (path == "/api/orders/historyToOrders") {
    if (method != http::verb::post) return message_reply(405, "Method not allowed");
    const auto from = parse_int(param("from")).value_or(INT64_MIN);
    const auto to = parse_int(param("to")).value_or(INT64_MAX);
    push(mine(s), "ORDERS", s->account, market_.orders_body(s->account, from, to));
    return json_reply(200, Json::object());
  }
  return message_reply(404, "Not found");
}

// ---------------------------------------------------------------------------------------------- control API

SimServer::Reply SimServer::control(Request& req, const std::string& path,
                                    const std::map<std::string, std::string>& query) {
  const auto m = req.method();
  auto body_json = [&]() { return req.body().empty() ? Json::object() : Json::parse(req.body()); };
  if (path == "/__sim/requests") {
    if (m == http::verb::delete_) {
      requests_.clear();
      return json_reply(200, Json::object());
    }
    Json a = Json::array();
    for (const auto& r : requests_) a.push_back(r);
    return json_reply(200, a);
  }
  if (path == "/__sim/faults") {
    if (m == http::verb::post) apply_faults(body_json());
    return json_reply(200, faults_);
  }
  if (path == "/__sim/push") {
    if (m != http::verb::post) return message_reply(405, "Method not allowed");
    const bool raw = query.count("raw") != 0 && query.at("raw") != "0";
    const bool binary = query.count("binary") != 0 && query.at("binary") != "0";
    auto to = live_streams();
    if (query.count("account") != 0) to = streams_on(query.at("account"));
    for (auto& s : to) {
      OutItem item;
      if (binary)
        item.kind = OutItem::Kind::raw_binary;
      else if (raw || !s->track_size)
        item.kind = OutItem::Kind::raw_text;
      item.text = (raw || binary || !s->track_size) ? req.body() : track_size(req.body());
      s->enqueue(std::move(item));
    }
    return json_reply(200, Json{{"streams", to.size()}});
  }
  if (path == "/__sim/quote-rate") {
    if (m == http::verb::post) {
      const Json b = body_json();
      const Json rate = b.is_object() ? b.value("rate", Json(nullptr)) : b;
      if (!rate.is_number() || rate.get<double>() < 0) return message_reply(400, "rate must be a number >= 0");
      quote_rate_ = rate.get<double>();
      rate_base_ = std::chrono::steady_clock::now();
      sent_since_base_ = 0;
    }
    return json_reply(200, Json{{"rate", quote_rate_}});
  }
  if (path == "/__sim/quote") {
    if (m != http::verb::post) return message_reply(405, "Method not allowed");
    const Json b = body_json();
    const auto i = b.contains("symbol") && b["symbol"].is_string()
                       ? market_.find_instrument(b["symbol"].get<std::string>())
                       : std::nullopt;
    if (!i || !b.contains("bid") || !b["bid"].is_number() || !b.contains("ask") || !b["ask"].is_number())
      return message_reply(400, "need a known symbol and numeric bid and ask");
    const std::int64_t date = options_.quote_date_us ? std::max(epoch_us(), last_date_ + 1) : Market::now_ms();
    last_date_ = date;
    market_.set_quote(*i, b["bid"].get<double>(), b["ask"].get<double>(), date);
    publish_quote(*i, date);
    return json_reply(200, market_.quote_json(*i));
  }
  if (path == "/__sim/state") {
    Json j = market_.state_json();
    j["streams"] = Json::array();
    for (auto& s : live_streams())
      j["streams"].push_back(
          {{"tracking_id", s->tracking_id}, {"account", s->session ? Json(s->session->account) : Json(nullptr)}});
    j["sessions"] = sessions_.size();
    return json_reply(200, j);
  }
  if (path == "/__sim/stats") {
    std::uint64_t since = 0;
    std::uint64_t limit = quote_ring_size;
    if (auto it = query.find("since"); it != query.end())
      since = static_cast<std::uint64_t>(parse_int(it->second).value_or(0));
    if (auto it = query.find("limit"); it != query.end())
      limit = static_cast<std::uint64_t>(parse_int(it->second).value_or(0));
    Json q = Json::array();
    const std::uint64_t first =
        std::max<std::uint64_t>(since + 1, quote_seq_ >= quote_ring_size ? quote_seq_ - quote_ring_size + 1 : 1);
    for (std::uint64_t seq = first; seq <= quote_seq_ && q.size() < limit; ++seq) {
      const auto& r = ring_[seq % quote_ring_size];
      if (r.seq != seq) continue;
      q.push_back({{"seq", r.seq},
                   {"symbol", r.symbol},
                   {"date", r.date},
                   {"bid", r.bid},
                   {"ask", r.ask},
                   {"queued_ns", r.queued_ns},
                   {"sent_ns", r.sent_ns},
                   {"sent_epoch_us", r.sent_epoch_us}});
    }
    Json j;
    j["quotes_sent"] = quote_seq_;
    j["quote_rate"] = quote_rate_;
    j["streams"] = live_streams().size();
    j["clock"] = "steady_ns is CLOCK_MONOTONIC";
    j["quotes"] = q;
    return json_reply(200, j);
  }
  return message_reply(404, "Unknown control path " + path);
}

// ---------------------------------------------------------------------------------------------- push stream

SimServer::UpgradeDecision SimServer::check_upgrade(const Request& req) {
  record(req);
  UpgradeDecision d;
  std::string path;
  std::map<std::string, std::string> query;
  split_target(req.target(), path, query);
  auto refuse = [&](int status, const std::string& text, bool atmosphere_error) {
    Response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "text/plain; charset=UTF-8");
    if (atmosphere_error) res.set("X-Atmosphere-error", text);
    res.body() = text;
    res.prepare_payload();
    d.refuse = std::move(res);
    return d;
  };
  if (path != "/client/connector") return refuse(404, "Not found", false);
  if (const int status = fault_int("upgrade_status"); status >= 400) return refuse(status, "Upgrade refused", false);
  auto param = [&](const char* k) {
    const auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  // A stock Atmosphere server checks the client framework only where it runs the protocol: a new
  // connection (tracking id 0) with X-atmo-protocol on. There a missing or too old version is refused.
  const std::string requested_id = param("X-Atmosphere-tracking-id");
  const bool new_connection = requested_id.empty() || requested_id == "0";
  if (new_connection && param("X-atmo-protocol") == "true") {
    const std::string framework = param("X-Atmosphere-Framework");
    int major = 0, minor = 0, patch = 0;
    if (std::sscanf(framework.c_str(), "%d.%d.%d", &major, &minor, &patch) < 2 ||
        std::make_tuple(major, minor, patch) < std::make_tuple(2, 2, 1))
      return refuse(501, "Atmosphere protocol version unsupported: " + framework, true);
  }
  if (param("X-Atmosphere-Transport") != "websocket") return refuse(400, "Unsupported transport", true);

  auto s = session_of(req);
  if (!s || !s->authenticated) {
    if (options_.refuse_bad_upgrade) return refuse(403, "Forbidden", false);
    return d;  // accepted, then closed with 1000 shortly after, as the platform does
  }
  s->stream_seen = true;
  d.session = s;
  d.track_size = param("X-Atmosphere-TrackMessageSize") == "true";
  if (new_connection) {
    d.tracking_id = random_uuid(ids_);
    d.handshake = param("X-atmo-protocol") == "true";
  } else {
    d.tracking_id = requested_id;  // a reconnect keeps its id and gets no handshake
  }
  return d;
}

std::vector<std::shared_ptr<PushStream>> SimServer::live_streams() {
  std::vector<std::shared_ptr<PushStream>> v;
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [&](const std::weak_ptr<PushStream>& w) {
                                  auto s = w.lock();
                                  if (!s) return true;
                                  v.push_back(std::move(s));
                                  return false;
                                }),
                 streams_.end());
  return v;
}

std::vector<std::shared_ptr<PushStream>> SimServer::streams_on(const std::string& account) {
  std::vector<std::shared_ptr<PushStream>> v;
  for (auto& s : live_streams())
    if (s->session && s->session->account == account) v.push_back(s);
  return v;
}

void SimServer::push(const std::vector<std::shared_ptr<PushStream>>& to, const char* type, const Json& account,
                     Json body, std::uint64_t quote_seq) {
  if (to.empty() || fault_flag("silent_stream")) return;
  Json env;
  env["accountId"] = account;  // member order as the platform writes it: accountId, body, type
  env["body"] = std::move(body);
  env["type"] = type;
  const std::string text = env.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string framed;
  for (const auto& s : to) {
    OutItem item;
    if (s->track_size) {
      if (framed.empty()) framed = track_size(text);
      item.text = framed;
    } else {
      item.kind = OutItem::Kind::raw_text;
      item.text = text;
    }
    item.quote_seq = quote_seq;
    if (sent_log_ && std::string_view(type) == "ORDERS") {
      Json ids = Json::array();
      if (env["body"].is_array()) {
        for (const auto& o : env["body"]) {
          ids.push_back(Json::array({o.value("orderId", Json()), o.value("version", Json())}));
        }
      }
      item.sent_record = Json{{"stream", s->tracking_id}, {"account", account}, {"orders", std::move(ids)}};
    }
    s->enqueue(std::move(item));
  }
}

void SimServer::push_account_state(const std::vector<std::shared_ptr<PushStream>>& to, const std::string& account) {
  push(to, "ACCOUNT_METRICS", account, market_.metrics_body(account));
  Json positions = market_.positions_body(account);
  positions_sent_[account] = positions;
  // Some platforms say nothing at all of an account without positions.
  const bool skip = positions.empty() && fault_flag("no_empty_positions");
  if (!skip) push(to, "POSITIONS", account, std::move(positions));
  push(to, "POSITION_METRICS", account, market_.position_metrics_body(account));
  push(to, "ORDERS", account, market_.orders_body(account));
}

void SimServer::stream_opened(const std::shared_ptr<PushStream>& s, const UpgradeDecision& d) {
  streams_.push_back(s);
  if (!d.session) {
    auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, std::chrono::milliseconds(200));
    std::weak_ptr<PushStream> w = s;
    timer->async_wait([timer, w](const boost::system::error_code&) {
      if (auto st = w.lock()) st->enqueue(OutItem{OutItem::Kind::close, {}, 0});
    });
    return;
  }
  const std::vector<std::shared_ptr<PushStream>> to{s};
  if (d.handshake) {
    const std::string hs = d.tracking_id + "|0||";
    s->enqueue(
        OutItem{d.track_size ? OutItem::Kind::framed : OutItem::Kind::raw_text, d.track_size ? track_size(hs) : hs, 0});
  }
  // A platform node going down right after it accepted the stream: the handshake, then a normal close.
  if (fault_flag("close_after_handshake")) {
    s->enqueue(OutItem{OutItem::Kind::close, {}, 0});
    return;
  }
  const std::size_t n = market_.instruments().size();
  Json batch1 = Json::array(), batch2 = Json::array();
  for (std::size_t i = 0; i < n; ++i) (i < n / 2 ? batch1 : batch2).push_back(market_.instrument_json(i));
  push(to, "INSTRUMENTS", nullptr, batch1);
  push(to, "INSTRUMENTS", nullptr, batch2);
  push(to, "LIMITS", nullptr, market_.limits_json(0, n));
  push(to, "LIMITS", nullptr, Json::array());
  const bool no_account = fault_flag("no_account_id");
  const std::string account = s->session->account;
  push(to, "ACCOUNTS", no_account ? Json(nullptr) : Json(account),
       market_.accounts_body(no_account ? std::nullopt : std::optional<std::string>(account)));
  if (!no_account) push_account_state(to, account);
  push(to, "SHORT_LOCATE_DESTINATIONS", nullptr, Json{{"destinationCodes", Json::array({"SIMLOC", "HTB-DESK"})}});
  Json quotes = Json::array(), summaries = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    quotes.push_back(market_.quote_json(i));
    summaries.push_back(market_.summary_json(i));
  }
  push(to, "QUOTE", nullptr, quotes);
  push(to, "SUMMARY", nullptr, summaries);
  // Types the project's client does not handle; the platform sends them all the same.
  push(to, "USER_LOGIN_INFO", nullptr, Json{{"login", options_.username}, {"firstName", nullptr}});
  push(to, "TRADE_STATUSES", nullptr, Json::array({{{"symbol", "AAPL"}, {"status", "OPEN"}}}));
  push(to, "AVAILABLE_WATCHLISTS", nullptr, Json::array());
}

void SimServer::on_market_change(const std::string& account, const std::vector<std::int64_t>& orders) {
  auto to = streams_on(account);
  if (to.empty()) return;
  const Json body =
      fault_flag("orders_changes_only") ? market_.orders_body(account, orders) : market_.orders_body(account);
  push(to, "ORDERS", account, body);
  // As a platform does: POSITIONS only when they changed (an order that rests changes none); with
  // "hold_positions" not until released (a platform whose positions lag its order reports).
  Json positions = market_.positions_body(account);
  const auto last = positions_sent_.find(account);
  if (fault_flag("hold_positions")) {
    // Sent once released.
  } else if (fault_flag("resend_account_state") || last == positions_sent_.end() || last->second != positions) {
    positions_sent_[account] = positions;
    push(to, "POSITIONS", account, std::move(positions));
  }
  push(to, "ACCOUNT_METRICS", account, market_.metrics_body(account));
}

void SimServer::stall_streams() {
  for (auto& s : live_streams()) s->enqueue(OutItem{OutItem::Kind::stall, {}, 0});
}

void SimServer::close_streams(bool drop) {
  for (auto& s : live_streams()) s->enqueue(OutItem{drop ? OutItem::Kind::drop : OutItem::Kind::close, {}, 0});
}

void SimServer::send_malformed(const Json& kinds_in) {
  const Json kinds = kinds_in.is_array() ? kinds_in : default_malformed_kinds;
  std::vector<OutItem> items;
  auto framed = [&](const std::string& t) { items.push_back(OutItem{OutItem::Kind::framed, track_size(t), 0}); };
  auto raw = [&](const std::string& t) { items.push_back(OutItem{OutItem::Kind::raw_text, t, 0}); };
  for (const auto& k : kinds) {
    const std::string kind = k.is_string() ? k.get<std::string>() : std::string();
    if (kind == "truncated_json") {
      framed(R"({"accountId":null,"body":[{"symbol":"AAPL","bid":1)");
    } else if (kind == "wrong_types") {
      framed(R"({"accountId":"1001","body":{"orderId":1},"type":"ORDERS"})");
      framed(R"({"accountId":null,"body":[{"symbol":42,"bid":"x","ask":true}],"type":"QUOTE"})");
      framed(
          R"({"accountId":"1001","body":{"accountId":"1001","allMetrics":{"equity":"100"}},"type":"ACCOUNT_METRICS"})");
      framed(R"({"accountId":null,"body":[{"symbol":"AAPL","last":1.5,"volume":1.5}],"type":"TRADE"})");
      framed(R"({"accountId":null,"body":[{"id":1001,"symbol":"AAPL","precision":2.5}],"type":"INSTRUMENTS"})");
      framed(R"({"type":7,"body":null})");
      framed(R"({"accountId":null,"body":null})");
      framed(R"({"accountId":null,"accountId":"x","body":null,"type":"ACCOUNTS"})");
      framed(R"([1,2,3])");
    } else if (kind == "fake_uuid") {
      framed("zzzzzzzz-zzzz-4zzz-8zzz-zzzzzzzzzzzz");  // 36 characters, not a UUID
      framed("0123456789abcdef0123456789abcdef0123");  // 36 hexadecimal digits, no dashes
    } else if (kind == "lone_surrogate") {
      framed(
          R"({"accountId":null,"body":[{"symbol":"\ud800X","bid":1.0,"ask":1.1,"markPrice":1.05,"date":1}],"type":"QUOTE"})");
    } else if (kind == "non_numeric_length") {
      raw(R"(abc|{"accountId":null,"body":[],"type":"LIMITS"})");
    } else if (kind == "empty_parts") {
      raw("||||");
      raw("0|");
    } else if (kind == "binary_invalid_utf8") {
      items.push_back(OutItem{OutItem::Kind::raw_binary, "\xff\xfe\xfd{\"type\":", 0});
    } else if (kind == "invalid_utf8") {
      // Invalid UTF-8 in a text message breaks the WebSocket protocol: a strict client ends the stream.
      framed("{\"accountId\":null,\"body\":\"\xff\xfe\",\"type\":\"MESSAGE\"}");
    } else if (kind == "truncated_frame") {
      // The prefix promises more than follows: a length-tracking reader waits for the rest.
      raw(R"(500|{"accountId":null,"body":[)");
    } else if (kind == "huge") {
      framed(R"({"accountId":null,"body":")" + std::string(2 * 1024 * 1024, 'x') + R"(","type":"MESSAGE"})");
    } else if (kind == "unknown_type") {
      framed(R"({"accountId":null,"body":{"x":1},"type":"SIM_UNKNOWN_TYPE"})");
    } else {
      throw std::invalid_argument("unknown malformed kind " + kind);
    }
  }
  for (auto& s : live_streams())
    for (const auto& item : items) s->enqueue(item);
}

// ---------------------------------------------------------------------------------------------- quotes

void SimServer::quote_written(std::uint64_t seq) {
  auto& r = ring_[seq % quote_ring_size];
  if (r.seq != seq || r.sent_ns != 0) return;
  r.sent_ns = steady_ns();
  r.sent_epoch_us = epoch_us();
}

void SimServer::emit_quote() {
  std::int64_t date = 0;
  if (options_.quote_date_us) {
    date = std::max(epoch_us(), last_date_ + 1);
  } else {
    date = Market::now_ms();
  }
  last_date_ = date;
  publish_quote(market_.step_quote(date), date);
}

void SimServer::publish_quote(std::size_t i, std::int64_t date) {
  const std::uint64_t seq = ++quote_seq_;
  const auto& q = market_.quote(i);
  const double scale = std::pow(10.0, market_.instruments()[i].precision);
  auto& rec = ring_[seq % quote_ring_size];
  rec = QuoteRecord{seq,
                    market_.instruments()[i].symbol,
                    date,
                    static_cast<double>(q.bid) / scale,
                    static_cast<double>(q.ask) / scale,
                    steady_ns(),
                    0,
                    0};
  std::vector<std::shared_ptr<PushStream>> to;
  for (auto& s : live_streams()) {
    if (!s->session) continue;
    if (options_.quotes_subscribed_only && s->session->market_data.count(rec.symbol) == 0) continue;
    to.push_back(s);
  }
  push(to, "QUOTE", nullptr, Json::array({market_.quote_json(i)}), seq);
  if (seq % 10 == 0) {
    push(to, "TRADE", nullptr, Json::array({market_.trade_json(i, 100, seq % 20 == 0 ? 1 : -1, Market::now_ms())}));
  }
  if (seq % 500 == 0)
    push(to, "INSTRUMENT_METRICS", nullptr, Json::array({{{"symbol", rec.symbol}, {"volume", q.volume}}}));
  for (const auto& a : market_.accounts()) metrics_dirty_.insert(a.id);
}

void SimServer::quote_loop() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto period = milliseconds(50);
  if (quote_rate_ > 0) {
    const double elapsed = duration<double>(now - rate_base_).count();
    const auto due = static_cast<std::uint64_t>(elapsed * quote_rate_);
    // After a stall send at most a tenth of a second's worth at once instead of a burst.
    const auto cap = static_cast<std::uint64_t>(quote_rate_ / 10.0) + 1;
    if (due > sent_since_base_ + cap) sent_since_base_ = due - cap;
    while (sent_since_base_ < due) {
      emit_quote();
      ++sent_since_base_;
    }
    period = std::clamp(duration_cast<milliseconds>(duration<double>(1.0 / quote_rate_)), milliseconds(1),
                        milliseconds(100));
  }
  quote_timer_.expires_after(period);
  quote_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) quote_loop();
  });
}

void SimServer::metrics_loop() {
  for (const auto& account : metrics_dirty_) {
    auto to = streams_on(account);
    if (to.empty()) continue;
    push(to, "ACCOUNT_METRICS", account, market_.metrics_body(account));
    push(to, "POSITION_METRICS", account, market_.position_metrics_body(account));
  }
  metrics_dirty_.clear();
  metrics_timer_.expires_after(std::chrono::seconds(1));
  metrics_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) metrics_loop();
  });
}

}  // namespace ostrevan::sim
