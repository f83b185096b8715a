// Browser mode against the real server on 127.0.0.1: who is let in (token, Host, Origin, loopback), what is
// served (embedded files only, with the content security policy), and the bridge over the WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/shell_state.hpp"
#include "bridge/bridge_hub.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "runtime/runtime.hpp"
#include "window/browser_access.hpp"
#include "window/page_assets.hpp"
#include "window/window_shell.hpp"

namespace ostrevan {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;
// Bounds each request, handshake and read; a refused request never waits it out, so it is generous for a
// loaded machine.
constexpr auto io_limit = std::chrono::seconds(20);

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
  http::response<http::string_body> raw;
};

// One request on a fresh connection; `host` empty means "127.0.0.1:<port>".
Reply get(std::uint16_t port, const std::string& target, const Headers& headers = {}, std::string host = {}) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  for (const auto& [k, v] : headers) req.set(k, v);
  beast::flat_buffer buffer;
  Reply reply;
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
      if (ec2) return;
      http::async_read(stream, buffer, reply.raw, [&](beast::error_code ec3, std::size_t) {
        if (!ec3) reply.status = static_cast<int>(reply.raw.result_int());
      });
    });
  });
  ioc.run_for(io_limit);
  reply.body = reply.raw.body();
  return reply;
}

// Opens the bridge's WebSocket; returns the handshake error (empty on success) and the open stream.
struct Socket {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::string error;

  Socket(std::uint16_t port, const std::string& target, const Headers& headers, std::string host = {}) {
    bool done = false;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
          if (ec) {
            error = ec.message();
            done = true;
            return;
          }
          ws.async_handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target,
                             [&](beast::error_code ec2) {
                               if (ec2) error = ec2.message();
                               done = true;
                             });
        });
    ioc.run_for(io_limit);
    ioc.restart();
    if (!done) error = "time-out";
  }

  // Sends `text`, then reads until a message satisfies `accept` (bounded); returns it or "".
  template <class Accept>
  std::string exchange(const std::string& text, Accept accept) {
    ws.write(net::buffer(text));
    const auto until = std::chrono::steady_clock::now() + io_limit;
    while (std::chrono::steady_clock::now() < until) {
      beast::flat_buffer buffer;
      bool got = false;
      ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { got = !ec; });
      ioc.run_for(until - std::chrono::steady_clock::now());
      ioc.restart();
      if (!got) return "";
      auto message = beast::buffers_to_string(buffer.data());
      if (accept(message)) return message;
    }
    return "";
  }
};

class BrowserMode : public ::testing::Test {
 protected:
  void SetUp() override {
    register_surface_commands(registry_);
    hub_.bind(context_);
    std::promise<std::string> announced;
    auto address = announced.get_future();
    window_ = make_browser_window(WindowSettings{}, hub_, 0,
                                  [&announced](const std::string& a) { announced.set_value(a + "\n"); });
    ASSERT_TRUE(window_->create());
    server_ = std::thread([this] { window_->run(); });
    ASSERT_EQ(address.wait_for(io_limit), std::future_status::ready);
    address_ = address.get();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(address_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/\n)")))
        << address_;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }
  void TearDown() override {
    if (window_) window_->close();
    if (server_.joinable()) server_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  ShellState state_;
  Runtime runtime_{2, 2};
  CommandRegistry registry_;
  BridgeHub hub_{registry_, runtime_};
  ShellContext context_{state_, hub_, runtime_, {}};
  std::unique_ptr<WindowShell> window_;
  std::thread server_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(BrowserMode, RequestsAreCheckedBeforeAnythingIsServed) {
  const std::string page = "/" + token_ + "/bridge.js";
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"token and own host", page, {}, "", 200},
      {"localhost name", page, {}, "localhost:" + std::to_string(port_), 200},
      {"own origin", page, {{"Origin", origin()}}, "", 200},
      {"no token", "/bridge.js", {}, "", 403},
      {"no token, folder", "/", {}, "", 403},
      {"wrong token", "/" + wrong + "/bridge.js", {}, "", 403},
      {"token prefix only", "/" + token_.substr(0, 31) + "/bridge.js", {}, "", 403},
      {"token in the query", "/bridge.js?t=" + token_, {}, "", 403},
      {"foreign origin", page, {{"Origin", "http://evil.example"}}, "", 403},
      {"origin on another port", page, {{"Origin", "http://127.0.0.1:1"}}, "", 403},
      {"null origin", page, {{"Origin", "null"}}, "", 403},
      {"https origin", page, {{"Origin", "https://127.0.0.1:" + std::to_string(port_)}}, "", 403},
      {"foreign host (DNS rebinding)", page, {}, "evil.example:" + std::to_string(port_), 403},
      {"host without port", page, {}, "127.0.0.1", 403},
      {"host on another port", page, {}, "127.0.0.1:1", 403},
      {"outside the embedded set", "/" + token_ + "/../CMakeLists.txt", {}, "", 404},
      {"unknown file", "/" + token_ + "/secret.txt", {}, "", 404},
      {"folder without slash", "/" + token_, {}, "", 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get(port_, c.target, c.headers, c.host);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.raw["Content-Security-Policy"], page_content_security_policy);
    if (c.status == 403) {
      EXPECT_EQ(reply.body.find("bridge"), std::string::npos) << "refused request got content";
    }
  }
}

TEST_F(BrowserMode, ServesTheEmbeddedPage) {
  const auto bridge = get(port_, "/" + token_ + "/bridge.js");
  ASSERT_EQ(bridge.status, 200);
  EXPECT_EQ(bridge.raw[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_NE(bridge.body.find("createStateReceiver"), std::string::npos);
  EXPECT_EQ(bridge.body.find("export "), std::string::npos) << "bridge.js must be a classic script";
  EXPECT_EQ(bridge.raw["X-Frame-Options"], "DENY");
  EXPECT_EQ(bridge.raw["Referrer-Policy"], "no-referrer");

  if (find_page_asset("index.html")) {
    const auto index = get(port_, "/" + token_ + "/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.raw[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(index.body, find_page_asset("index.html")->bytes());
  }
}

TEST_F(BrowserMode, WebSocketUpgradeIsCheckedTheSameWay) {
  const std::string ws = "/" + token_ + "/ws";
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string host;
    bool opens;
  };
  const Case cases[] = {
      {"no token", "/ws", {{"Origin", origin()}}, "", false},
      {"wrong token", "/0123456789abcdef0123456789abcdef/ws", {{"Origin", origin()}}, "", false},
      {"foreign origin", ws, {{"Origin", "http://evil.example"}}, "", false},
      {"foreign host", ws, {{"Origin", origin()}}, "evil.example:" + std::to_string(port_), false},
      {"own origin", ws, {{"Origin", origin()}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket(port_, c.target, c.headers, c.host);
    EXPECT_EQ(socket.error.empty(), c.opens) << socket.error;
  }
}

TEST_F(BrowserMode, BridgeRoundTripOverTheWebSocket) {
  Socket socket(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
  ASSERT_EQ(socket.error, "");
  const auto reply = socket.exchange(R"({"id":1,"cmd":"get_state","args":{}})",
                                     [](const std::string& m) { return m.find("\"id\":1") != std::string::npos; });
  EXPECT_EQ(reply, R"({"id":1,"ok":true,"result":{"connected":false,"account":null,"state":null}})");
  const auto welcome = socket.exchange(R"({"hello":1})", [](const std::string& m) { return m.find("welcome") != std::string::npos; });
  EXPECT_EQ(welcome, R"({"welcome":1})");

  hub_.emit("hotkeys-updated", "null");
  const auto event = socket.exchange(R"({"ready":1})", [](const std::string& m) { return m.find("event") != std::string::npos; });
  EXPECT_EQ(event, R"({"event":"hotkeys-updated","payload":null})");
}

TEST(BrowserAccess, NonLoopbackPeersAreRefused) {
  const std::string token(32, 'a');
  const std::string target = "/" + token + "/index.html";
  AccessRequest r;
  r.host = "127.0.0.1:8000";
  r.target = target;
  r.peer_is_loopback = true;
  EXPECT_EQ(check_access(r, 8000, token).kind, AccessDecision::Kind::allow);
  EXPECT_EQ(check_access(r, 8000, token).path, "index.html");
  r.peer_is_loopback = false;
  EXPECT_EQ(check_access(r, 8000, token).kind, AccessDecision::Kind::refuse);
}

}  // namespace
}  // namespace ostrevan
