// The WebSocket client's time-outs: every phase of the connect, and a close the peer never answers. A step
// that times out leaves its completion handler pending; it runs later (at the latest when the session
// closes), after the function that started it has returned. Under AddressSanitizer a handler that wrote into
// that function's locals shows here as a use after scope.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "dxtrade/platform/ws_session.hpp"

namespace ostrevan::dxtrade {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that never accepts: the kernel completes TCP connects (up to its
// backlog) and nobody ever says a word.
class MuteListener {
 public:
  explicit MuteListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~MuteListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }

  // Connects until the accept queue is full and a further connect stays unanswered. False when the system
  // does not behave so (then the connect phase cannot be made to hang here).
  bool fill() {
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return true;  // this one hangs: the queue is full
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(WsSessionTimeouts, EachConnectPhaseTimesOutCleanly) {
  struct Case {
    const char* phase;
    std::string expected;
    std::chrono::milliseconds timeout;
    bool secure;
    bool fill_backlog;
  } cases[] = {
      // One deadline covers every phase: the earlier ones (a loopback address, a local connect) get ample time
      // on a loaded machine, the one that hangs then uses it up.
      {"name resolution", "name resolution timed out", 0ms, false, false},
      {"connect", "connect timed out", 3s, false, true},
      {"TLS handshake", "TLS handshake timed out", 3s, true, false},
      {"WebSocket upgrade", "WebSocket upgrade timed out", 3s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    MuteListener peer(c.fill_backlog ? 0 : 8);
    if (c.fill_backlog && !peer.fill()) {
      ADD_FAILURE() << "the accept queue could not be filled here; the connect phase was not tested";
      continue;
    }
    WsOptions options;
    options.connect_timeout = c.timeout;
    const std::string url = std::string(c.secure ? "wss" : "ws") + "://" +
                            (c.timeout == 0ms ? "localhost" : "127.0.0.1") + ":" + std::to_string(peer.port()) +
                            "/client/connector";
    auto r = connect_websocket(url, "a=b", "http://127.0.0.1", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// A peer that completes the upgrade and then neither reads nor answers: the close waits its second, then
// drops the connection, and the close handler that runs afterwards must find its state alive.
TEST(WsSessionTimeouts, CloseThePeerNeverAnswers) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> done{false};
  std::thread server([&] {
    websocket::stream<net::ip::tcp::socket> ws(acceptor.accept());
    ws.accept();
    while (!done.load()) std::this_thread::sleep_for(20ms);  // never reads: the close frame is not answered
  });

  WsOptions options;
  options.connect_timeout = 10s;
  auto session = connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/", "", "http://127.0.0.1", options);
  ASSERT_TRUE(session) << session.error();
  const auto started = std::chrono::steady_clock::now();
  (*session)->close();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ((*session)->read(100ms).kind, WsRead::closed);
  session->reset();
  done = true;
  server.join();
}

}  // namespace
}  // namespace ostrevan::dxtrade
