// Browser mode against the real server on 127.0.0.1: who is let in (token, Host, Origin, loopback), what is
// served (embedded files only, with the content security policy), and the bridge over the WebSocket.
#include <gtest/gtest.h>

#include <cctype>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "session/shell_state.hpp"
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

// What one get() call brought back. The status is set only after a whole response was read, so a
// failed connect, a broken write, a cut-off reply and a time-out all leave 0, which matches no
// expected code in the tests.
struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
  http::response<http::string_body> raw;
};

// std::toupper is defined only for values an unsigned char can hold (or EOF), hence the cast
// before the call. Digits pass through unchanged, so only the letters a to f of a token change.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The two hex digits of one byte for percent-encoding: 'a' is 0x61, so the high half gives 6 and
// the low half 1, together "61". The unsigned cast keeps a negative char from indexing in front of
// the table.
std::string hex(char c) {
  static const char digits[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  return {digits[u >> 4], digits[u & 15]};
}

// One request on a fresh connection; `host` empty means "127.0.0.1:<port>".
Reply get(std::uint16_t port, const std::string& target, const Headers& headers = {}, std::string host = {}) {
  // Connect, write and read are chained handlers that run inside run_for() on the calling thread,
  // so they may refer to these locals. After a time-out the handlers still pending are destroyed
  // with the io_context and never run.
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  // set() replaces a field of the same name, so a Host entry in `headers` would win over the one
  // set above.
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
  // Returns as soon as the chain has ended, because no work is left then; the full limit passes
  // only when the server neither answers nor closes.
  ioc.run_for(io_limit);
  reply.body = reply.raw.body();
  return reply;
}

// Opens the bridge's WebSocket; returns the handshake error (empty on success) and the open stream.
struct Socket {
  // Must stay declared before `ws`, which is built on it and has to be destroyed first.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::string error;

  // Success is an empty `error`. The handlers refer to this constructor's locals, so after a
  // time-out `ioc` must not be run again; the tests check `error` before they call exchange().
  Socket(std::uint16_t port, const std::string& target, const Headers& headers, std::string host = {}) {
    bool done = false;
    // The stream keeps the decorator and applies it to the upgrade request later, so the headers
    // are captured by value.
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
          // Sends `host` as the Host field and `target` as the request target. A server that
          // answers with anything but a switch to WebSocket, such as 403, makes the handshake end
          // in an error, and that is how a refusal shows up here.
          ws.async_handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target,
                             [&](beast::error_code ec2) {
                               if (ec2) error = ec2.message();
                               done = true;
                             });
        });
    ioc.run_for(io_limit);
    // An io_context that ran out of work stays stopped, and further run calls would return at once
    // without doing anything; exchange() relies on this restart.
    ioc.restart();
    if (!done) error = "time-out";
  }

  // Sends `text`, then reads until a message satisfies `accept` (bounded); returns it or "".
  template <class Accept>
  std::string exchange(const std::string& text, Accept accept) {
    ws.write(net::buffer(text));
    // One deadline for the whole exchange, not one per message, so a server that keeps sending
    // messages nobody accepts cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + io_limit;
    while (std::chrono::steady_clock::now() < until) {
      // A new buffer for each read, since async_read appends and an old message would stay in
      // front of the next one.
      beast::flat_buffer buffer;
      bool got = false;
      ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { got = !ec; });
      ioc.run_for(until - std::chrono::steady_clock::now());
      ioc.restart();
      // An error, a close and a time-out all end here, so a caller sees "" for each of them.
      if (!got) return "";
      auto message = beast::buffers_to_string(buffer.data());
      // Messages that are not accepted are dropped. A test that needs each message has to read the
      // stream itself, as the one on state updates does.
      if (accept(message)) return message;
    }
    return "";
  }
};

// Each test gets its own server on its own thread, and the test thread plays the browser over real
// sockets. The port and the token are taken from the address the server announces, so no test
// depends on a fixed port.
class BrowserMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands are registered and the hub is bound before the server thread starts, so no
    // connection meets a hub that is only half set up.
    register_surface_commands(registry_);
    hub_.bind(context_);
    // The promise carries the address out of the callback. It is a local the callback refers to,
    // so SetUp waits for the address before it goes on. The callback adds a line break, which the
    // pattern below expects at the end.
    std::promise<std::string> announced;
    auto address = announced.get_future();
    window_ = make_browser_window(WindowSettings{}, hub_, 0,
                                  [&announced](const std::string& a) { announced.set_value(a + "\n"); });
    ASSERT_TRUE(window_->create());
    // run() gets its own thread so that the test thread stays free to act as the client; TearDown
    // ends it with close() and then joins.
    server_ = std::thread([this] { window_->run(); });
    ASSERT_EQ(address.wait_for(io_limit), std::future_status::ready);
    address_ = address.get();
    std::smatch m;
    // Group 1 is the port and group 2 the token of 32 lower-case hex digits. The match results
    // point into address_, which must not change until both have been copied out.
    ASSERT_TRUE(std::regex_match(address_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/\n)")))
        << address_;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so the window may be missing
    // and the thread never started. close() comes before join(), or join() would wait for a run()
    // that nobody has told to end; a thread still joinable at destruction would terminate the
    // process.
    if (window_) window_->close();
    if (server_.joinable()) server_.join();
    // Commands still running hold their page; they finish before the server's sockets are destroyed.
    runtime_.stop();
  }
  // The Origin a browser sends for a page loaded from this server: scheme, address and port,
  // without a path or a final slash.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Members are built in this order and destroyed in reverse. The hub is given the registry and
  // the runtime, the context is given the state, the hub and the runtime, and the window comes
  // after all of them so that it is destroyed while they still exist.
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
  // A token of the right length and alphabet that differs in its first digit only: "7f..." becomes
  // "af...", and "a0..." becomes "b0...". The refusal is then due to the value, not to the form.
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string host;
    int status;
  };
  // Apart from the token cases, each row changes one thing about a request that is accepted. 403
  // means the access check refused it, 404 that the token was right but no such file is embedded,
  // and 301 that the final slash was missing. get() sends targets as written, so the "/../" row
  // reaches the server without being normalized as a browser would do.
  const Case cases[] = {
      {"token and own host", page, {}, "", 200},
      {"localhost name", page, {}, "localhost:" + std::to_string(port_), 200},
      {"own origin", page, {{"Origin", origin()}}, "", 200},
      {"no token", "/bridge.js", {}, "", 403},
      {"no token, folder", "/", {}, "", 403},
      {"wrong token", "/" + wrong + "/bridge.js", {}, "", 403},
      {"token in upper case", "/" + upper(token_) + "/bridge.js", {}, "", 403},
      {"token percent-encoded", "/%" + hex(token_[0]) + token_.substr(1) + "/bridge.js", {}, "", 403},
      {"token prefix only", "/" + token_.substr(0, 31) + "/bridge.js", {}, "", 403},
      {"token in the query", "/bridge.js?t=" + token_, {}, "", 403},
      {"foreign origin", page, {{"Origin", "http://evil.example"}}, "", 403},
      {"origin on another port", page, {{"Origin", "http://127.0.0.1:1"}}, "", 403},
      {"null origin", page, {{"Origin", "null"}}, "", 403},
      {"https origin", page, {{"Origin", "https://127.0.0.1:" + std::to_string(port_)}}, "", 403},
      {"foreign host (DNS rebinding)", page, {}, "evil.example:" + std::to_string(port_), 403},
      {"rebinding name ending in localhost", page, {}, "localhost.evil.example:" + std::to_string(port_), 403},
      {"rebinding name of the loopback address", page, {}, "127.0.0.1.nip.io:" + std::to_string(port_), 403},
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
    // The policy is expected on refusals, redirects and missing files too, not just on pages that
    // are served.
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
  // An export statement is a syntax error in a classic script, so one left in the served text
  // would keep the browser from running it at all.
  EXPECT_EQ(bridge.body.find("export "), std::string::npos) << "bridge.js must be a classic script";
  EXPECT_EQ(bridge.raw["X-Frame-Options"], "DENY");
  EXPECT_EQ(bridge.raw["Referrer-Policy"], "no-referrer");

  // The page itself is compared byte for byte, but only in a build that embeds it; without
  // index.html the test covers bridge.js alone.
  if (find_page_asset("index.html")) {
    const auto index = get(port_, "/" + token_ + "/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.raw[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(index.body, find_page_asset("index.html")->bytes());
  }
}

// Browsers let a page open a WebSocket to another origin and leave the decision to the server, so
// the Origin check at the upgrade is what keeps other sites' pages off the bridge.
TEST_F(BrowserMode, WebSocketUpgradeIsCheckedTheSameWay) {
  const std::string ws = "/" + token_ + "/ws";
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string host;
    bool opens;
  };
  // Every row sends an Origin, and only the last one has token, host and origin all right.
  const Case cases[] = {
      {"no token", "/ws", {{"Origin", origin()}}, "", false},
      {"wrong token", "/0123456789abcdef0123456789abcdef/ws", {{"Origin", origin()}}, "", false},
      {"token in upper case", "/" + upper(token_) + "/ws", {{"Origin", origin()}}, "", false},
      {"foreign origin", ws, {{"Origin", "http://evil.example"}}, "", false},
      {"null origin", ws, {{"Origin", "null"}}, "", false},
      {"rebinding host", ws, {{"Origin", origin()}}, "localhost.evil.example:" + std::to_string(port_), false},
      {"foreign host", ws, {{"Origin", origin()}}, "evil.example:" + std::to_string(port_), false},
      {"own origin", ws, {{"Origin", origin()}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket(port_, c.target, c.headers, c.host);
    EXPECT_EQ(socket.error.empty(), c.opens) << socket.error;
  }
}

// The command goes out before the hello, which shows that a call is answered without one. The
// replies are compared as whole strings, so the order of the members is checked along with their
// values.
TEST_F(BrowserMode, BridgeRoundTripOverTheWebSocket) {
  Socket socket(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
  ASSERT_EQ(socket.error, "");
  const auto reply = socket.exchange(R"({"id":1,"cmd":"get_state","args":{}})",
                                     [](const std::string& m) { return m.find("\"id\":1") != std::string::npos; });
  EXPECT_EQ(reply, R"({"id":1,"ok":true,"result":{"connected":false,"account":null,"state":null},"seq":0})");
  const auto welcome =
      socket.exchange(R"({"hello":1})", [](const std::string& m) { return m.find("welcome") != std::string::npos; });
  EXPECT_EQ(welcome, R"([{"welcome":1},{"event":"connection-status","payload":)"
                     R"({"connected":false,"account":null,"status":"Disconnected"}}])");

  // Emitted before the page says it is ready. It is the only thing waiting, so it is expected as a
  // bare object and not inside an array.
  hub_.emit("hotkeys-updated", "null");
  const auto event =
      socket.exchange(R"({"ready":1})", [](const std::string& m) { return m.find("event") != std::string::npos; });
  EXPECT_EQ(event, R"({"event":"hotkeys-updated","payload":null})");
}

// A busy stream of state updates shares page messages (each one a JSON array of updates), nothing is lost or
// reordered, and an event is not held back behind them: it goes out with whatever waited, after it.
TEST_F(BrowserMode, StateUpdatesShareMessagesInOrderAndEventsAreNotHeldBack) {
  Socket socket(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
  ASSERT_EQ(socket.error, "");
  ASSERT_TRUE(
      socket.exchange(R"({"hello":1})", [](const std::string& m) { return m.find("welcome") != std::string::npos; })
          .starts_with(R"([{"welcome":1})"));
  // The full state has to go first, since the changes after it are relative to it. Its bid of 0.5
  // equals none of the later bids, which are whole numbers from 1 up.
  AppState first;
  first.prices["S0"] = PriceQuote{"S0", 0.5, std::nullopt, std::nullopt, std::nullopt};
  hub_.emit_state_update(first);
  constexpr int changes = 300;
  // Change i carries the bid i for symbol S(i mod 7), so change 8 is S1 at 8.0 and change 15 is S1
  // at 15.0. Folding changes into the latest quote per symbol would lose numbers, and the count of
  // bids below would show it.
  for (int i = 1; i <= changes; ++i) {
    StateChange c;
    const std::string symbol = "S" + std::to_string(i % 7);
    c.quotes.push_back(PriceQuote{symbol, 1.0 * i, std::nullopt, std::nullopt, std::nullopt});
    hub_.emit_state_change(std::move(c));
    // Paced like a busy stream: each write would be done before the next change without the gap.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  hub_.emit("hotkeys-updated", "null");

  std::vector<nlohmann::json> items;  // every message's content, in the order received
  int messages = 0;
  const auto until = std::chrono::steady_clock::now() + io_limit;
  // The event emitted last marks the end of the stream. contains() is asked first because indexing
  // a non-const json object with a missing key would insert that key.
  while (std::chrono::steady_clock::now() < until &&
         (items.empty() || !items.back().contains("event") || items.back()["event"] != "hotkeys-updated")) {
    beast::flat_buffer buffer;
    bool got = false;
    socket.ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { got = !ec; });
    socket.ioc.run_for(until - std::chrono::steady_clock::now());
    socket.ioc.restart();
    ASSERT_TRUE(got) << "after " << messages << " messages";
    ++messages;
    const auto m = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    // Arrays are flattened, so the checks below do not depend on how the updates were grouped;
    // `messages` alone keeps the number of WebSocket messages.
    if (m.is_array()) {
      for (const auto& one : m) items.push_back(one);
    } else {
      items.push_back(m);
    }
  }
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()["event"], "hotkeys-updated");
  // The whole state first, then one update per change with consecutive numbers and the quotes in order.
  std::vector<double> bids;
  std::int64_t last_seq = -1;
  for (const auto& it : items) {
    if (it.value("event", "") != "state-update") continue;
    const auto seq = it["seq"].get<std::int64_t>();
    // The first number seen has no predecessor, which the -1 marks. From then on a gap, a repeat
    // or a swap fails the test.
    if (last_seq >= 0) EXPECT_EQ(seq, last_seq + 1);
    last_seq = seq;
    // The full state has no delta and adds nothing to `bids`.
    if (!it.contains("delta")) continue;
    const auto& delta = it["delta"];
    const auto& prices = delta.contains("prices") ? delta["prices"] : delta["set"]["prices"];
    for (const auto& [symbol, quote] : prices.items()) bids.push_back(quote["bid"].get<double>());
  }
  // One bid for each change, so exactly 300, with change 1 at index 0.
  ASSERT_EQ(bids.size(), static_cast<std::size_t>(changes));
  for (int i = 1; i <= changes; ++i) EXPECT_EQ(bids[i - 1], 1.0 * i);
  // 300 / 3 is 100, so the updates must have travelled in fewer than 100 messages.
  EXPECT_LT(messages, changes / 3) << "state updates went out one message each";
}

// Reads from `socket` until the server closes it or `limit` passes; what arrived before the close.
struct Closing {
  // True on any read error, which covers both an orderly end and a reset; false means that the
  // limit passed with the connection still open.
  bool closed = false;
  std::string received;
};
// Reads in a loop by starting the next read from each handler. The run also drives whatever else
// is pending on `ioc`, such as the caller's write. When the limit passes, a read that refers to
// these locals is still pending, so the caller must not run `ioc` again.
Closing wait_for_close(net::io_context& ioc, tcp::socket& socket, std::chrono::steady_clock::duration limit) {
  Closing result;
  std::array<char, 4096> chunk{};
  std::function<void()> next = [&] {
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      result.received.append(chunk.data(), n);
      if (ec) {
        result.closed = true;
        return;
      }
      next();
    });
  };
  next();
  ioc.restart();
  ioc.run_for(limit);
  return result;
}

// A client that holds many descriptors needs room for them (and the server's) in this one process.
bool room_for_descriptors(rlim_t wanted) {
  // Raises the soft limit up to `wanted`, but only within the hard one. For 4000, a soft limit of
  // 1024 under a hard limit of 4096 is raised to 4000, while a hard limit of 2048 gives false. The
  // raised limit stays for the rest of the process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(BrowserMode, OversizedRequestsAreCutOff) {
  const auto own_host = "127.0.0.1:" + std::to_string(port_);
  const std::string ask_state = R"({"id":7,"cmd":"get_state","args":{}})";
  const auto answered = [](const std::string& m) { return m.find("\"id\":7") != std::string::npos; };

  {
    SCOPED_TRACE("a header far past the limit");
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    const std::string request = "GET /" + token_ + "/bridge.js HTTP/1.1\r\nHost: " + own_host +
                                "\r\nX-Pad: " + std::string(256 * 1024, 'a') + "\r\n\r\n";
    // Not a blocking write, because the server may stop reading long before the 256 KiB are
    // through. The write may fail for that reason, so its result is ignored; what counts is how
    // the connection ends.
    net::async_write(socket, net::buffer(request), [](beast::error_code, std::size_t) {});
    const auto reply = wait_for_close(ioc, socket, io_limit);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.received.find("200 OK"), std::string::npos);
  }
  {
    SCOPED_TRACE("a page message past the limit");
    Socket big(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
    ASSERT_EQ(big.error, "");
    // Well-formed JSON with 6 MiB of padding inside the arguments, so it differs from an ordinary
    // call in its size and not in its form.
    const std::string huge =
        R"({"id":1,"cmd":"get_state","args":{"pad":")" + std::string(6 * 1024 * 1024, 'x') + R"("}})";
    bool write_done = false;
    big.ws.async_write(net::buffer(huge), [&](beast::error_code, std::size_t) { write_done = true; });
    big.ioc.run_for(io_limit);
    big.ioc.restart();
    EXPECT_TRUE(write_done);
    beast::flat_buffer buffer;
    beast::error_code read_ec;
    bool read_done = false;
    big.ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      read_ec = ec;
      read_done = true;
    });
    // The read has to end, and with an error: a read still waiting means the connection was kept,
    // and a read without an error means the call got an answer.
    big.ioc.run_for(io_limit);
    EXPECT_TRUE(read_done) << "the server kept a page that sent too much";
    EXPECT_TRUE(read_ec) << "the oversized call was answered";
  }
  // A new page after both oversized requests shows that the server dropped those connections and
  // not its service.
  Socket page(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
  ASSERT_EQ(page.error, "");
  EXPECT_NE(page.exchange(ask_state, answered), "") << "the server stopped serving pages";
}

// 1,000 connections at once that each send the start of a request and then nothing (slow-loris): the server
// holds a bounded number of them, and a page already open, and a page opened now, keep working.
TEST_F(BrowserMode, ConnectionFloodIsBoundedAndPagesKeepWorking) {
  constexpr int flood_size = 1000;
  constexpr int held_at_most = 256;  // the server's limit on HTTP connections
  // Both ends of each connection live in this process, so 1000 connections take 2000 descriptors;
  // 4000 leaves room for the pages and everything else.
  if (!room_for_descriptors(4 * flood_size)) GTEST_SKIP() << "not enough file descriptors for the flood";
  const std::string ask_state = R"({"id":7,"cmd":"get_state","args":{}})";
  const auto answered = [](const std::string& m) { return m.find("\"id\":7") != std::string::npos; };

  Socket page(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
  ASSERT_EQ(page.error, "");

  net::io_context ioc;
  // net::buffer() only points at the text, so it must outlive every pending write.
  static const std::string start_of_request = "GET /";
  std::vector<std::unique_ptr<tcp::socket>> flood;
  int connected = 0;
  int failed = 0;
  for (int i = 0; i < flood_size; ++i) {
    flood.push_back(std::make_unique<tcp::socket>(ioc));
    // The handler keeps the plain pointer. It stays valid while the vector grows, because only the
    // owning pointers are moved and not the sockets.
    auto* s = flood.back().get();
    s->async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), [&, s](beast::error_code ec) {
      if (ec) {
        ++failed;
        return;
      }
      ++connected;
      net::async_write(*s, net::buffer(start_of_request), [](beast::error_code, std::size_t) {});
    });
  }
  const auto until = std::chrono::steady_clock::now() + io_limit;
  // The handlers run only inside these calls on the test thread, so the counters need no lock. A
  // connect counts as soon as the system completes it, whether or not the server has taken the
  // connection yet.
  while (connected + failed < flood_size && std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(connected, flood_size) << failed << " connections failed";

  // During the flood: the open page is answered, and a new page loads and connects.
  EXPECT_NE(page.exchange(ask_state, answered), "") << "the open page got no answer during the flood";
  EXPECT_EQ(get(port_, "/" + token_ + "/bridge.js").status, 200);
  Socket fresh(port_, "/" + token_ + "/ws", {{"Origin", origin()}});
  ASSERT_EQ(fresh.error, "");
  EXPECT_NE(fresh.exchange(ask_state, answered), "") << "a page opened during the flood got no answer";

  // The server let go of all but a bounded number of the flood's connections.
  int closed = 0;
  // One buffer per socket, since all the reads are pending at once; the vector gets its full size
  // first so that no buffer moves under a read.
  std::vector<std::array<char, 256>> sink(flood.size());
  for (std::size_t i = 0; i < flood.size(); ++i) {
    flood[i]->async_read_some(net::buffer(sink[i]), [&closed](beast::error_code ec, std::size_t) {
      if (ec) ++closed;
    });
  }
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + io_limit;
  // 1000 - 256 = 744 connections must be seen closing. The loop stops at that number and does not
  // wait for any that close later.
  while (closed < flood_size - held_at_most && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(closed, flood_size - held_at_most) << "the server holds every connection a client opens";
}

// The server listens on the loopback address only: another address of this machine reaches nothing.
TEST_F(BrowserMode, OtherAddressesOfThisMachineReachNothing) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::vector<net::ip::address_v4> others;
  for (auto* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, and only IPv4 entries may be read as
    // sockaddr_in below.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The system stores the address in network byte order while address_v4 takes the host's, hence
    // ntohl().
    const net::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) others.push_back(address);
  }
  ::freeifaddrs(list);
  if (others.empty()) GTEST_SKIP() << "no address but the loopback one (the peer check is tested below)";
  for (const auto& address : others) {
    SCOPED_TRACE(address.to_string());
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    // A refusal is the expected result, so the overload that reports an error code is used and not
    // the one that throws.
    socket.connect(tcp::endpoint(address, port_), ec);
    EXPECT_TRUE(ec) << "browser mode answered on a non-loopback address";
  }
}

// Asks check_access() directly, because a server bound to the loopback address never sees another
// peer. The two requests are alike except for the peer flag, so the flag alone turns allow into
// refuse. The allowed path comes back without the token and its slashes.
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
