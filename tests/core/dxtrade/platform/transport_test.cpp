// The HTTP agent and the WebSocket client against small loopback peers, the same cases on every platform: the
// agent and the client are libcurl and Beast on Linux and WinHTTP on Windows (run there under wine), and what
// the header comments promise must hold for both: header order and the agent's own Cookie header, redirect
// rules, cookie store, content decoding, time-outs and transport failures; the upgrade's headers, messages
// across read time-outs, the peer's close, an oversized message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "dxtrade/platform/http_agent.hpp"
#include "dxtrade/platform/ws_session.hpp"
#include "support/environment.hpp"

namespace ostrevan::dxtrade {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A copy of one request, detached from the connection so that it can be read after the connection
// is gone. Headers are a list of pairs rather than a map because the tests check their order and
// count repeated names.
struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  // Returns the values of one header in the order received, matching the name without regard to
  // case. An empty result means the header was absent, while a header sent empty gives one empty
  // string.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) out.push_back(v);
    }
    return out;
  }
};

// What the peer does with one request: a response, or nothing at all (the connection stays open, silent).
using Answer = std::function<std::optional<Response>(const Request&)>;

// Builds an HTTP/1.1 reply.
Response reply(unsigned status, std::string body = {}, std::vector<std::pair<std::string, std::string>> fields = {}) {
  Response r{static_cast<http::status>(status), 11};
  // insert adds a field beside one of the same name; set would replace it, and the second
  // Set-Cookie of a reply would wipe out the first.
  for (auto& [n, v] : fields) r.insert(n, v);
  r.body() = std::move(body);
  // Must come after the body is in place: it works out Content-Length from it, and on a kept-alive
  // connection the client needs that to know where the reply ends.
  r.prepare_payload();
  return r;
}

// A small HTTP/1.1 server on 127.0.0.1 (keep-alive, one thread), recording every request; on the target
// "/ws" it upgrades and plays its WebSocket script instead.
class Peer {
 public:
  struct WsStep {
    // Counted from the end of the step before, or from the finished upgrade for the first one, not
    // from the start of the script.
    std::chrono::milliseconds after{0};
    std::string text;    // sent as one text message
    bool close = false;  // a close frame with reason "bye" instead
  };

  explicit Peer(Answer answer, std::vector<WsStep> script = {})
      : answer_(std::move(answer)), script_(std::move(script)) {
    // Port 0 lets the system pick a free port, so several peers can run side by side; the real
    // number is only known after bind.
    const tcp::endpoint where(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(where.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept has to be queued before the thread starts, since run() returns at once when
    // the context has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Peer() {
    // The order matters: stop makes run() return, join waits for the handler in progress, and only
    // then are the held connections released, when no other thread can touch them.
    ioc_.stop();
    thread_.join();
    held_.clear();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the test's thread reads while the peer's thread
  // may be recording another request.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // One client connection. Nobody owns it by name: each pending operation holds a shared_ptr to
  // it, so when a handler returns without starting another operation the last reference goes and
  // the socket closes.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Peer& p, tcp::socket s) : peer(p), stream(std::move(s)) {}
    Peer& peer;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    Request request;
    // Set only after an upgrade, when it takes over the socket from stream, which must not be used
    // from then on.
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
    std::unique_ptr<net::steady_timer> timer;
    std::size_t step = 0;

    void read() {
      // Clears the previous request, as one connection serves many. The buffer is kept, since it
      // may already hold bytes of the next request.
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->on_request();
      });
    }
    // Records the request before anything is sent back, so a test that has received its reply will
    // find the request in seen().
    void on_request() {
      Seen s;
      s.method = std::string(request.method_string());
      s.target = std::string(request.target());
      s.body = request.body();
      for (const auto& f : request) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        // The lock covers only the push. The silent branch below locks the same mutex again, and
        // it is not recursive, so holding it through the whole method would deadlock.
        std::lock_guard lock(peer.mutex_);
        peer.seen_.push_back(std::move(s));
      }
      // An upgrade on any other target falls through to the Answer like a plain request, which
      // lets a test decline it.
      if (websocket::is_upgrade(request) && request.target().starts_with("/ws")) {
        ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
        // The upgrade request has already been read by the HTTP side, so it is handed over here
        // instead of being read from the socket again.
        ws->async_accept(request, [self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->play();
        });
        return;
      }
      auto answer = peer.answer_(request);
      if (!answer) {
        // Silent: the connection is held open (by the peer) and never answered.
        std::lock_guard lock(peer.mutex_);
        // Without this reference the connection would be destroyed on return and the client would
        // see it close instead of waiting in silence.
        peer.held_.push_back(shared_from_this());
        return;
      }
      // The write runs after this method returns, so the response lives in a shared_ptr that the
      // handler holds until the last byte is out.
      auto owned = std::make_shared<Response>(std::move(*answer));
      http::async_write(stream, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
        // The next request is read only once the reply is fully written, which keeps replies in
        // order.
        if (!ec) self->read();
      });
    }
    // Runs one step of the script and calls itself again when that step's write is done, so
    // messages never overlap. After the last step it turns into a reader.
    void play() {
      if (step >= peer.script_.size()) {
        // Keep reading so control frames are answered until the client goes.
        auto sink = std::make_shared<beast::flat_buffer>();
        ws->async_read(*sink, [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
          if (!ec) self->play();
        });
        return;
      }
      timer = std::make_unique<net::steady_timer>(ws->get_executor());
      timer->expires_after(peer.script_[step].after);
      timer->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        // The index moves on before the step is sent, so the play() that follows the write takes
        // the next one.
        const WsStep& s = self->peer.script_[self->step++];
        if (s.close) {
          // A close ends the script: play() is not called again, and any steps listed after it are
          // not sent.
          self->ws->async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                                [self](beast::error_code) {});
          return;
        }
        // The buffer given to async_write only points at the text, so the handler keeps the string
        // alive until the write completes.
        auto text = std::make_shared<std::string>(s.text);
        self->ws->text(true);
        self->ws->async_write(net::buffer(*text), [self, text](beast::error_code wec, std::size_t) {
          if (!wec) self->play();
        });
      });
    }
  };

  // Takes one connection and queues itself for the next. An error ends the loop.
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Connection>(*this, std::move(socket))->read();
      accept();
    });
  }

  // Set in the constructor before the thread starts and not changed later, so the peer's thread
  // reads it and script_ without the lock.
  Answer answer_;
  std::vector<WsStep> script_;
  // Declared before the acceptor, which is built on it; members are constructed in this order.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards seen_ and held_.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<Connection>> held_;
};

// A typical header set of the client with its Cookie last. An empty cookie string still passes a
// Cookie header to the agent.
HeaderList own_headers(std::string cookie) {
  return {{"Accept", "*/*"},
          {"X-Requested-With", "XMLHttpRequest"},
          {"X-CSRF-Token", "tok"},
          {"Origin", "http://127.0.0.1"},
          {"Cookie", std::move(cookie)}};
}

// Lists which of the wanted headers arrived, in the order of arrival but in the caller's spelling,
// so a comparison tests order and repetition without depending on letter case.
std::vector<std::string> names_of(const Seen& s, std::initializer_list<std::string_view> wanted) {
  std::vector<std::string> out;
  for (const auto& [n, v] : s.headers) {
    for (const auto w : wanted) {
      if (beast::iequals(n, w)) out.push_back(std::string(w));
    }
  }
  return out;
}

TEST(HttpAgentTransport, OwnHeadersInOrderThenTheStoresCookieHeader) {
  Peer peer([](const Request& r) -> std::optional<Response> {
    if (r.target() == "/login")
      return reply(200, "ok", {{"Set-Cookie", "SESSION=s1; Path=/"}, {"Set-Cookie", "lang=en"}});
    return reply(200, "ok");
  });
  HttpAgent agent;
  auto first = agent.request("POST", peer.base() + "/login", own_headers("jar=1"), std::string("{}"));
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(first->status, 200);
  // Two Set-Cookie headers must stay two entries with their attributes; joined by a comma they
  // could not be split reliably.
  EXPECT_EQ(first->set_cookies, (std::vector<std::string>{"SESSION=s1; Path=/", "lang=en"}));
  auto second = agent.request("GET", peer.base() + "/api/x", own_headers("jar=1"), std::nullopt);
  ASSERT_TRUE(second) << second.error().description;

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "{}");
  // The agent's own store is still empty at the first request, so only the caller's header goes
  // out.
  EXPECT_EQ(seen[0].all("Cookie"), (std::vector<std::string>{"jar=1"}));
  EXPECT_EQ(names_of(seen[0], {"Accept", "X-Requested-With", "X-CSRF-Token", "Origin", "Cookie"}),
            (std::vector<std::string>{"Accept", "X-Requested-With", "X-CSRF-Token", "Origin", "Cookie"}));
  // The login reply's cookies come back in a Cookie header of their own beside the request's (libcurl writes
  // it before the request's headers, WinHTTP after them).
  auto cookies = seen[1].all("Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // Sorting removes the platform difference: a capital "S" comes before "j", so the store's header
  // that starts with SESSION lands at 0 and "jar=1" at 1.
  std::sort(cookies.begin(), cookies.end());
  EXPECT_EQ(cookies[1], "jar=1");
  EXPECT_NE(cookies[0].find("SESSION=s1"), std::string::npos);
  EXPECT_NE(cookies[0].find("lang=en"), std::string::npos);
  // own_headers gives no User-Agent, so the agent adds it itself, and only once.
  EXPECT_EQ(seen[1].all("User-Agent"), (std::vector<std::string>{std::string(user_agent)}));
}

TEST(HttpAgentTransport, AStoredCookieIsRenewedButTheRequestsOwnHeaderStaysAsGiven) {
  Peer peer([](const Request& r) -> std::optional<Response> {
    if (r.target() == "/a") return reply(200, "", {{"Set-Cookie", "T=old"}});
    if (r.target() == "/b") return reply(200, "", {{"Set-Cookie", "T=new"}});
    return reply(200);
  });
  HttpAgent agent;
  // The reply to /a stores T=old, the one to /b replaces it, and /c shows what is left. The caller
  // passes T=jar each time under the same name, and the store must neither change nor swallow it.
  for (const char* path : {"/a", "/b", "/c"})
    ASSERT_TRUE(agent.request("GET", peer.base() + path, own_headers("T=jar"), std::nullopt));
  auto last = peer.seen().back().all("Cookie");
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"T=jar", "T=new"}));
}

TEST(HttpAgentTransport, RedirectsFollowTheBrowserRules) {
  Peer other([](const Request&) -> std::optional<Response> { return reply(200, "elsewhere"); });
  // Differs from the other peer in host name and port, so it is another origin although both run
  // on this machine.
  const std::string other_base = "http://localhost:" + std::to_string(other.port());
  // The lambda holds other_base by reference and runs on the peer's thread; the string is declared
  // first and so outlives the peer.
  Peer peer([&](const Request& r) -> std::optional<Response> {
    const std::string t(r.target());
    if (t == "/moved") return reply(302, "", {{"Location", "/landing"}, {"Set-Cookie", "hop=1"}});
    if (t == "/landing") return reply(200, "landed");
    if (t == "/post-303") return reply(303, "", {{"Location", "/landing"}});
    if (t == "/away") return reply(302, "", {{"Location", other_base + "/there"}});
    if (t == "/keep-body") return reply(307, "", {{"Location", other_base + "/there"}});
    if (t == "/put-away") return reply(302, "", {{"Location", other_base + "/there"}});
    if (t == "/loop") return reply(302, "", {{"Location", "/loop"}});
    if (t == "/insecure") return reply(302, "", {{"Location", "http://example.com/x"}});
    return reply(404);
  });
  HttpAgent agent;

  // Same origin: followed; the request's own Cookie header is dropped on the hop, the hop's cookie is sent.
  auto moved = agent.request("GET", peer.base() + "/moved", own_headers("jar=1"), std::nullopt);
  ASSERT_TRUE(moved) << moved.error().description;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "landed");
  // The reply reports the address it finally came from, not the one asked for.
  EXPECT_EQ(moved->url, peer.base() + "/landing");
  auto seen = peer.seen();
  // One request and one hop. The count is taken here because both the agent and the peer are
  // shared by the cases that follow.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].all("Cookie"), (std::vector<std::string>{"hop=1"}));
  EXPECT_EQ(seen[1].all("X-CSRF-Token"), (std::vector<std::string>{"tok"}));

  // 303 after a POST: a GET without the body.
  auto after_post = agent.request("POST", peer.base() + "/post-303", own_headers(""), std::string("{\"a\":1}"));
  ASSERT_TRUE(after_post);
  seen = peer.seen();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");

  // Another origin gets neither the CSRF token nor the tracking id.
  auto away = agent.request("GET", peer.base() + "/away", own_headers(""), std::nullopt);
  ASSERT_TRUE(away) << away.error().description;
  EXPECT_EQ(away->body, "elsewhere");
  EXPECT_TRUE(other.seen().back().all("X-CSRF-Token").empty());

  struct Refused {
    const char* path;
    const char* method;
    std::optional<std::string> body;
    std::string text;
  };
  // Redirects that must end in an error instead of a reply. A 307 repeats the POST with its body,
  // so following it would hand the password to the other origin. The loop stops at five hops, and
  // the last row leads to plain http on a host that is not local.
  const Refused refused[] = {
      {"/keep-body", "POST", std::string("{\"password\":\"p\"}"), "the request body is never sent to another origin"},
      // A 302 of a PUT sends its body again as it stands.
      {"/put-away", "PUT", std::string("{\"quantity\":5}"), "the request body is never sent to another origin"},
      {"/loop", "GET", std::nullopt, "Maximum (5) redirects followed"},
      {"/insecure", "GET", std::nullopt, "only https addresses are followed (plain http only on this machine)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    // The count is compared after the call: an error alone would not show whether the body had
    // already gone out to the other origin.
    const auto before = other.seen().size();
    auto r = agent.request(c.method, peer.base() + c.path, own_headers(""), c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().description.find(c.text), std::string::npos) << r.error().description;
    EXPECT_EQ(other.seen().size(), before);
  }
}

TEST(HttpAgentTransport, BodiesAreDecodedByTheirContentEncoding) {
  // The encoded bodies below are fixed bytes for exactly this text, so changing it means producing
  // them anew.
  const std::string plain = R"({"loginInfoTO":{"successful":true},"pad":"decoded on both platforms"})";
  // The length is given because the data contains zero bytes; built from the pointer alone, the
  // string would stop at the first one, after three bytes.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x05\xc1\xc1\x0d\x80\x20\x0c\x05\xd0\x55\xc8\x3f\x3b\x01\x1b\x78\xf2"
      "\xe2\x02\xd8\x16\x35\xc1\x96\x50\x38\x11\x76\xf7\xbd\x89\x62\xf7\xab\xbb\x66\x3b\x0f\xc4\x09\x1f\x44\xe2\x9e"
      "\x47\x41\xec\x6d\xc8\xda\x50\x13\x23\x82\x85\x8c\x85\x83\x69\xb8\xac\x3f\xa1\x96\xd4\xb3\xb5\xcf\xb1\x7e\x4b"
      "\x03\x99\x51\x45\x00\x00\x00",
      88);
  const std::string deflate(
      "\x78\x9c\x05\xc1\xc1\x0d\x80\x20\x0c\x05\xd0\x55\xc8\x3f\x3b\x01\x1b\x78\xf2\xe2\x02\xd8\x16\x35\xc1\x96\x50"
      "\x38\x11\x76\xf7\xbd\x89\x62\xf7\xab\xbb\x66\x3b\x0f\xc4\x09\x1f\x44\xe2\x9e\x47\x41\xec\x6d\xc8\xda\x50\x13"
      "\x23\x82\x85\x8c\x85\x83\x69\xb8\xac\x3f\xa1\x96\xd4\xb3\xb5\xcf\xb1\x7e\x63\xae\x18\xe2",
      76);
  // The plain text follows the nine-byte prefix as it stands. The prefix too contains zero bytes
  // and needs its length.
  const std::string zstd = std::string("\x28\xb5\x2f\xfd\x00\x58\x29\x02\x00", 9) + plain;
  struct Case {
    const char* coding;
    std::string body;
  };
  // "x-gzip" is an older name for gzip and must decode the same way, so both rows share one body.
  const std::vector<Case> cases = {{"gzip", gzip}, {"x-gzip", gzip}, {"deflate", deflate}, {"zstd", zstd}};
  Peer peer([&](const Request& r) -> std::optional<Response> {
    for (const auto& c : cases) {
      if (r.target() == std::string("/") + c.coding) return reply(200, c.body, {{"Content-Encoding", c.coding}});
    }
    return reply(200, plain);
  });
  HttpAgent agent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    auto r = agent.request("GET", peer.base() + "/" + c.coding, {{"Accept-Encoding", "gzip, deflate, br, zstd"}},
                           std::nullopt);
    ASSERT_TRUE(r) << r.error().description;
    // The message dereferences the optional, which is fine because it is evaluated only when the
    // check fails and an error is therefore present.
    EXPECT_FALSE(r->body_error) << *r->body_error;
    EXPECT_EQ(r->body, plain);
  }
  // The request carries the Accept-Encoding it was given, once.
  EXPECT_EQ(peer.seen().back().all("Accept-Encoding"), (std::vector<std::string>{"gzip, deflate, br, zstd"}));
}

TEST(HttpAgentTransport, StatusesAboveFourHundredAreRepliesNotFailures) {
  Peer peer([](const Request&) -> std::optional<Response> {
    return reply(503, "maintenance", {{"Set-Cookie", "x=1"}});
  });
  HttpAgent agent;
  // A 503 still carries a body and cookies the caller needs, so the result is a value; the error
  // side is kept for requests that got no usable reply.
  auto r = agent.request("GET", peer.base() + "/api", {}, std::nullopt);
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "maintenance");
  EXPECT_EQ(r->set_cookies, (std::vector<std::string>{"x=1"}));
}

TEST(HttpAgentTransport, TimeOutsAndRefusedConnectionsAreTransportFailures) {
  if (test::running_under_wine()) {
    // Its WinHTTP sets the receive time-out on the socket, and its sockets ignore it: the request would wait
    // for ever there. Windows itself honours it.
    GTEST_SKIP() << "wine's WinHTTP does not time out a silent server";
  }
  Peer silent([](const Request&) -> std::optional<Response> { return std::nullopt; });
  AgentOptions options;
  // Short enough to keep the test quick. The limit of ten seconds below is far looser, so a slow
  // machine does not fail it, yet a wait without end would.
  options.request_timeout = 700ms;
  HttpAgent agent(options);
  const auto started = std::chrono::steady_clock::now();
  auto r = agent.request("GET", silent.base() + "/api", {}, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("timed out"), std::string::npos) << r.error().description;
  EXPECT_LT(took, 10s);

  // A port nobody listens on (the peer's, after it has gone).
  std::string closed_base;
  {
    // Lives only for this block: its destructor closes the listening socket, and the port in
    // closed_base is then refused.
    Peer gone([](const Request&) -> std::optional<Response> { return reply(200); });
    closed_base = gone.base();
  }
  auto refused = agent.request("GET", closed_base + "/", {}, std::nullopt);
  ASSERT_FALSE(refused);
  // Only the presence of a description is checked, as its wording differs between the platforms.
  EXPECT_FALSE(refused.error().description.empty());
}

TEST(WsTransport, UpgradeCarriesCookieAndOriginAndMessagesOutliveReadTimeOuts) {
  // The second message leaves 600 ms after the first was written, so a read of 100 ms begun right
  // after the first falls inside the pause. The plain HTTP answer is not used, as the target is
  // /ws.
  Peer peer([](const Request&) -> std::optional<Response> { return reply(404); },
            {{0ms, "first"}, {600ms, "after a pause"}, {0ms, "", true}});
  auto session = connect_websocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws?X-Atmosphere-tracking-id=0",
                                   "JSESSIONID=abc; lang=en", "http://127.0.0.1:9", {});
  ASSERT_TRUE(session) << session.error();
  auto& ws = **session;
  const WsMessage first = ws.read(5s);
  EXPECT_EQ(first.kind, WsRead::text);
  EXPECT_EQ(first.text, "first");
  // Nothing within 100 ms: a time-out, and the message that follows is not lost to it.
  EXPECT_EQ(ws.read(100ms).kind, WsRead::timeout);
  const WsMessage second = ws.read(5s);
  EXPECT_EQ(second.kind, WsRead::text);
  EXPECT_EQ(second.text, "after a pause");
  const WsMessage closed = ws.read(5s);
  EXPECT_EQ(closed.kind, WsRead::closed);
  // For a close, the error field carries the reason the peer sent in its close frame.
  EXPECT_EQ(closed.error, "bye");

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ws?X-Atmosphere-tracking-id=0");
  EXPECT_EQ(seen[0].all("Cookie"), (std::vector<std::string>{"JSESSIONID=abc; lang=en"}));
  EXPECT_EQ(seen[0].all("Origin"), (std::vector<std::string>{"http://127.0.0.1:9"}));
  // Calling close after the peer has already closed must do no harm either.
  ws.close();
  ws.close();  // idempotent
}

TEST(WsTransport, AnOversizedMessageEndsTheConnection) {
  // 4096 bytes against a limit of 1024. The read has to report an error, and not a cut-off text or
  // a time-out.
  Peer peer([](const Request&) -> std::optional<Response> { return reply(404); }, {{0ms, std::string(4096, 'x')}});
  WsOptions options;
  options.max_message = 1024;
  auto session =
      connect_websocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws", "", "http://127.0.0.1", options);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->read(5s).kind, WsRead::error);
}

TEST(WsTransport, AnUpgradeTheServerDeclinesFails) {
  // The target /other does not start with "/ws", so the upgrade request gets this 403 instead of a
  // handshake.
  Peer peer([](const Request&) -> std::optional<Response> { return reply(403, "no"); });
  auto session =
      connect_websocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/other", "", "http://127.0.0.1", {});
  ASSERT_FALSE(session);
  EXPECT_FALSE(session.error().empty());
  // A scheme that is not a WebSocket one comes back as a failed result, not as an exception.
  EXPECT_FALSE(connect_websocket("ftp://127.0.0.1/x", "", "", {}));
}

}  // namespace
}  // namespace ostrevan::dxtrade
