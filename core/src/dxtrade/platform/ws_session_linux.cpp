/*
 * Opens and serves one WebSocket connection, plain or over TLS, by running asynchronous Beast
 * operations on a private io_context from the calling thread. connect_websocket resolves,
 * connects, secures and upgrades under a single deadline, then hands over the session. After that
 * the context runs only inside read and close, so handlers and callers share plain flags without
 * locks. Waits for a result go through run_until, which watches a flag set by a completion
 * handler. An operation that misses its time stays pending, so its state must outlive the call
 * that began it.
 */
#include "dxtrade/platform/ws_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "dxtrade/platform/url.hpp"

namespace ostrevan::dxtrade {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one asynchronous step reports. Shared with its completion handler, so a handler that runs late (an
// aborted operation finishing inside a later run of the context, after its caller returned) still writes
// into live memory.
struct Step {
  bool done = false;
  beast::error_code ec;
  // Filled by name resolution only; the other steps leave it empty.
  tcp::resolver::results_type endpoints;
};

// TCP keep-alive: a link that died without a word (pulled cable, sleeping laptop) is noticed by the system
// after about a minute of unanswered probes even when nothing is being sent.
void enable_keep_alive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // The first probe goes out after 30 quiet seconds and three unanswered ones, 10 seconds apart,
  // end the connection: 30 + 3 * 10 = 60 seconds.
  const int idle = 30, interval = 10, count = 3;
  const auto fd = socket.native_handle();
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Runs the context until `done` or the deadline. False on the deadline.
bool run_until(net::io_context& ioc, const bool& done, Clock::time_point deadline) {
  while (!done) {
    // A context that has run out of work is stopped, and without a restart it would run no handler
    // of a newly started operation.
    if (ioc.stopped()) ioc.restart();
    // `done` is tested before the clock, so a step that finished counts as a success even if the
    // deadline has passed meanwhile.
    if (Clock::now() >= deadline) return false;
    // At most one handler runs per turn, so the flag is looked at again after each.
    ioc.run_one_until(deadline);
  }
  return true;
}

// Works for both stream types; what differs between plain and TLS is settled in connect_websocket
// before the session is handed out.
template <class Stream>
class BeastSession final : public WsSession {
 public:
  template <class... Args>
  explicit BeastSession(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> tls, Args&&... args)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  // Closing here, while the members still exist, lets a pending read finish before the buffer and
  // flags it writes to are destroyed.
  ~BeastSession() override { close(); }

  websocket::stream<Stream>& ws() { return ws_; }
  net::io_context& ioc() { return *ioc_; }

  WsMessage read(std::chrono::milliseconds timeout) override {
    if (closed_) return {WsRead::closed, {}, "closed"};
    // Beast allows one read at a time. After a time-out the earlier read is still running, so this
    // call joins it and leaves the buffer alone, which may already hold part of a message.
    if (!read_pending_) {
      buffer_.clear();
      read_done_ = false;
      read_pending_ = true;
      // The handler writes into this object, so the session must neither move nor vanish while a
      // read is pending.
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_ec_ = ec;
        read_done_ = true;
      });
    }
    const auto end = Clock::now() + timeout;
    for (;;) {
      auto wake = end;
      if (silence_limit_.count() > 0) {
        const auto now = Clock::now();
        // Frames are noticed only while read runs the context, so calls must come closer together
        // than the limit for the watch to measure the peer's silence.
        if (now - last_heard_ >= silence_limit_) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silence_limit_).count();
          // Whole seconds are shown as such: 45000 gives "45 s", while 1500 gives "1500 ms".
          const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
          return {
              WsRead::error, {}, "no message and no pong from the platform for " + limit + ": the connection is dead"};
        }
        // After a quiet spell, ask the peer for a pong: an idle but living platform answers it at once.
        if (!ping_sent_ && now - last_heard_ >= ping_after_) {
          // Set until the next frame arrives, so one quiet spell brings one ping and not one per
          // turn of the loop.
          ping_sent_ = true;
          ws_.async_ping({}, [](beast::error_code) {});
        }
        // Sleeps until the next event that matters. With a ping after 20 s, a limit of 45 s and a
        // read timeout of 60 s, a silent peer causes a wake at 20 s for the ping and at 45 s for
        // the error.
        wake = std::min(end, last_heard_ + (ping_sent_ ? silence_limit_ : ping_after_));
      }
      if (run_until(*ioc_, read_done_, wake)) break;
      // Waking before `end` means a silence mark was reached, so the loop judges it again. At a
      // real time-out read_pending_ stays true, which keeps the message for the next call.
      if (Clock::now() >= end) return {WsRead::timeout, {}, {}};
    }
    read_pending_ = false;
    heard();
    // A regular close also arrives as an error code, so it has to be singled out before the
    // general error test.
    if (read_ec_ == websocket::error::closed) {
      return {WsRead::closed, {}, std::string(ws_.reason().reason.c_str())};
    }
    if (read_ec_) return {WsRead::error, {}, read_ec_.message()};
    // The content of a binary message is dropped; the caller learns only that something came.
    if (!ws_.got_text()) return {WsRead::other, {}, {}};
    return {WsRead::text, beast::buffers_to_string(buffer_.data()), {}};
  }

  void watch_silence(std::chrono::milliseconds ping_after, std::chrono::milliseconds limit) override {
    ping_after_ = ping_after;
    silence_limit_ = limit;
    // Restarts the count, which otherwise would run from the construction of the session and
    // include the time spent connecting.
    heard();
    // Any frame counts as a sign of life, pongs (and the platform's own pings) included.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
  }

  void close() noexcept override {
    if (closed_) return;
    // Set before any work, so a second call, including the one from the destructor, returns at
    // once.
    closed_ = true;
    try {
      // The stream is open only after a completed upgrade; a session abandoned earlier goes
      // straight to closing the socket.
      if (ws_.is_open()) {
        // Shared with the handler because the peer may not answer within the second allowed, and
        // the handler then runs after this block has ended.
        auto step = std::make_shared<Step>();
        ws_.async_close(websocket::close_code::normal, [step](beast::error_code) { step->done = true; });
        run_until(*ioc_, step->done, Clock::now() + std::chrono::seconds(1));
      }
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      // Closing the socket aborts whatever is still pending, such as a timed-out read; the aborted
      // handlers run in the drain below, which lasts at most 200 ms.
      beast::get_lowest_layer(ws_).socket().close(ignored);
      // Let the aborted operations finish while their objects still exist.
      ioc_->restart();
      ioc_->run_for(std::chrono::milliseconds(200));
    } catch (...) {
      // Closing is best effort; the socket is gone either way.
    }
  }

 private:
  // The order of these three matters: the stream refers to the context and the TLS settings, so it
  // is built after them and destroyed before them.
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<Stream> ws_;
  // A member and not a local of read, since a pending read goes on filling it between calls.
  beast::flat_buffer buffer_;
  // True from the start of a read until its result is handed out, which can span several calls.
  bool read_pending_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
  bool closed_ = false;
  // Silence watch (off until watch_silence).
  void heard() {
    last_heard_ = Clock::now();
    ping_sent_ = false;
  }
  std::chrono::milliseconds ping_after_{0};
  // Zero means the watch is off.
  std::chrono::milliseconds silence_limit_{0};
  Clock::time_point last_heard_ = Clock::now();
  bool ping_sent_ = false;
};

using PlainSession = BeastSession<beast::tcp_stream>;
using TlsSession = BeastSession<beast::ssl_stream<beast::tcp_stream>>;

// The upgrade request with exactly the platform page's headers in its order.
auto upgrade_decorator(std::string cookie, std::string origin) {
  return websocket::stream_base::decorator(
      [cookie = std::move(cookie), origin = std::move(origin)](websocket::request_type& req) {
        // Copied into strings because the values looked up are views into fields that are erased
        // next.
        const std::string host(req[http::field::host]);
        const std::string key(req[http::field::sec_websocket_key]);
        // Fields are sent in the order of insertion, so they are removed and added again.
        // User-Agent is removed for good.
        for (auto f : {http::field::host, http::field::upgrade, http::field::connection, http::field::sec_websocket_key,
                       http::field::sec_websocket_version, http::field::user_agent}) {
          req.erase(f);
        }
        req.insert(http::field::host, host);
        req.insert(http::field::cookie, cookie);
        req.insert(http::field::origin, origin);
        req.insert(http::field::connection, "Upgrade");
        req.insert(http::field::upgrade, "websocket");
        req.insert(http::field::sec_websocket_version, "13");
        // The key must be the one Beast generated, because it checks the server's accept value
        // against it.
        req.insert(http::field::sec_websocket_key, key);
      });
}

}  // namespace

boost::system::result<std::unique_ptr<WsSession>, std::string> connect_websocket(const std::string& url,
                                                                                 const std::string& cookie,
                                                                                 const std::string& origin,
                                                                                 const WsOptions& options) {
  auto parts = parse_url(url);
  if (!parts) return {boost::system::in_place_error, "Failed to build WS request: " + parts.error()};
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    return {boost::system::in_place_error, "Failed to build WS request: unsupported scheme " + parts->scheme};
  }
  const bool secure = parts->scheme == "wss";
  // One deadline covers all steps: if name resolution takes 5 of 30 seconds, the remaining steps
  // share 25.
  const auto deadline = Clock::now() + options.connect_timeout;

  try {
    auto ioc = std::make_unique<net::io_context>(1);
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<PlainSession> plain;
    std::unique_ptr<TlsSession> secured;
    if (secure) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_verify_mode(ssl::verify_peer);
      // A given file replaces the system's authorities; the two are not combined.
      if (!options.ca_file.empty()) {
        beast::error_code ec;
        tls->load_verify_file(options.ca_file, ec);
        if (ec) {
          return {boost::system::in_place_error,
                  "cannot read the certificate authority file " + options.ca_file + ": " + ec.message()};
        }
      } else {
        tls->set_default_verify_paths();
      }
      tls->set_verify_callback(ssl::host_name_verification(parts->host));
      // The references are taken before the pointers are moved. Moving a unique_ptr leaves its
      // object in place, so they stay valid inside the session.
      auto& ioc_ref = *ioc;
      auto& tls_ref = *tls;
      secured = std::make_unique<TlsSession>(std::move(ioc), std::move(tls), ioc_ref, tls_ref);
    } else {
      auto& ioc_ref = *ioc;
      plain = std::make_unique<PlainSession>(std::move(ioc), nullptr, ioc_ref);
    }
    net::io_context& io = secure ? secured->ioc() : plain->ioc();
    beast::tcp_stream& tcp_layer =
        secure ? beast::get_lowest_layer(secured->ws()) : beast::get_lowest_layer(plain->ws());

    auto fail_on_deadline = [&](const char* what) -> std::string {
      beast::error_code ignored;
      // Aborts the pending operation; its handler then runs when the session is destroyed on
      // return.
      tcp_layer.socket().close(ignored);
      return std::string(what) + " timed out";
    };

    // Each step's handler owns its state (Step): a step that times out leaves its handler pending, and
    // that handler runs later (when the session's context runs again, at the latest in its close), after
    // this function has returned.
    // Resolve.
    tcp::resolver resolver(io);
    auto step = std::make_shared<Step>();
    resolver.async_resolve(parts->host, std::to_string(parts->port),
                           [step](beast::error_code e, tcp::resolver::results_type r) {
                             step->ec = e;
                             step->endpoints = std::move(r);
                             step->done = true;
                           });
    if (!run_until(io, step->done, deadline)) {
      // The resolver is local to this function, so its lookup is cancelled and the context given a
      // moment to run the handler.
      resolver.cancel();
      io.restart();
      io.run_for(std::chrono::milliseconds(100));
      return {boost::system::in_place_error, "name resolution timed out"};
    }
    if (step->ec) return {boost::system::in_place_error, step->ec.message()};
    // Taken out before `step` is replaced for the next stage.
    const tcp::resolver::results_type endpoints = std::move(step->endpoints);

    // Connect.
    step = std::make_shared<Step>();
    tcp_layer.async_connect(endpoints, [step](beast::error_code e, const tcp::endpoint&) {
      step->ec = e;
      step->done = true;
    });
    if (!run_until(io, step->done, deadline)) return {boost::system::in_place_error, fail_on_deadline("connect")};
    if (step->ec) return {boost::system::in_place_error, step->ec.message()};
    beast::error_code ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    enable_keep_alive(tcp_layer.socket());

    // TLS.
    if (secure) {
      // Tells the server which host is wanted, so that it can choose its certificate; this has to
      // precede the handshake.
      if (!SSL_set_tlsext_host_name(secured->ws().next_layer().native_handle(), parts->host.c_str())) {
        return {boost::system::in_place_error, "cannot set the TLS server name"};
      }
      step = std::make_shared<Step>();
      secured->ws().next_layer().async_handshake(ssl::stream_base::client, [step](beast::error_code e) {
        step->ec = e;
        step->done = true;
      });
      if (!run_until(io, step->done, deadline))
        return {boost::system::in_place_error, fail_on_deadline("TLS handshake")};
      if (step->ec) return {boost::system::in_place_error, step->ec.message()};
    }

    // Upgrade.
    auto upgrade = [&](auto& ws) -> std::string {
      websocket::stream_base::timeout t{};
      t.handshake_timeout = options.connect_timeout;
      // Beast's idle time-out and pings are switched off, since the silence watch in read does
      // that work and reports it in its own words.
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws.set_option(t);
      // The decorator acts while the handshake builds its request, so it must be set before
      // async_handshake.
      ws.set_option(upgrade_decorator(cookie, origin));
      ws.read_message_max(options.max_message);
      ws.auto_fragment(false);
      step = std::make_shared<Step>();
      ws.async_handshake(parts->authority, parts->target, [step](beast::error_code e) {
        step->ec = e;
        step->done = true;
      });
      if (!run_until(io, step->done, deadline)) return fail_on_deadline("WebSocket upgrade");
      if (step->ec) return step->ec.message();
      return std::string();
    };
    const std::string upgrade_error = secure ? upgrade(secured->ws()) : upgrade(plain->ws());
    // Returning an error from here destroys the session, and its destructor closes the socket.
    if (!upgrade_error.empty()) return {boost::system::in_place_error, upgrade_error};

    if (secure) return std::unique_ptr<WsSession>(std::move(secured));
    return std::unique_ptr<WsSession>(std::move(plain));
  } catch (const std::exception& e) {
    return {boost::system::in_place_error, e.what()};
  }
}

}  // namespace ostrevan::dxtrade
