// Sockets of the simulator: the listeners, one HTTP session per connection (plain or TLS) and the WebSocket
// session of a push stream with its single writer. All of it runs as coroutines on the one io_context thread.
#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <iostream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "atmosphere.hpp"
#include "server.hpp"

namespace ostrevan::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations hand back their error code as a value instead of throwing, so the coroutines
// below branch on ec.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// From this queue length on, enqueue discards items that carry a quote sequence number; other
// items are still queued.
constexpr std::size_t max_queued = 100000;

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "[sim] session ended by exception: " << x.what() << '\n';
  }
}

template <class Next>
class WsSession : public PushStream, public std::enable_shared_from_this<WsSession<Next>> {
 public:
  WsSession(SimServer& server, Next&& next) : server_(server), ws_(std::move(next)), wake_(ws_.get_executor()) {}

  void enqueue(OutItem item) override {
    if (closed_ || stalled_) return;
    // A client that stopped reading must not make the simulator grow without bound: shed quotes first.
    if (queue_.size() >= max_queued && item.quote_seq != 0) return;
    queue_.push_back(std::move(item));
    wake_.cancel();
  }

  static asio::awaitable<void> run(std::shared_ptr<WsSession> self, Request req, SimServer::UpgradeDecision d) {
    auto& ws = self->ws_;
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    // The 101 carries only the standard upgrade headers.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    ws.read_message_max(64U * 1024U * 1024U);
    if (const std::size_t frag = self->server_.fragment_bytes(); frag > 0) {
      ws.auto_fragment(true);
      ws.write_buffer_bytes(std::max<std::size_t>(frag, 64));
    }
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;
    self->session = d.session;
    self->tracking_id = d.tracking_id;
    self->track_size = d.track_size;
    self->server_.stream_opened(self, d);
    asio::co_spawn(ws.get_executor(), read_loop(self), log_exception);
    co_await self->write_loop();
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<WsSession> self) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buf, use_tuple);
      if (ec || self->stalled_) break;
      if (self->ws_.got_text()) self->server_.record_ws_text(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    if (self->stalled_) co_return;  // the connection stays open, unread
    self->closed_ = true;
    self->wake_.cancel();
  }

  asio::awaitable<bool> write(const std::string& data, bool text) {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
    if (ec) closed_ = true;
    co_return !ec;
  }

  asio::awaitable<void> write_loop() {
    while (!closed_) {
      if (queue_.empty()) {
        const int hb = server_.heartbeat_seconds();
        if (hb > 0)
          wake_.expires_after(std::chrono::seconds(hb));
        else
          wake_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await wake_.async_wait(use_tuple);
        if (!ec && hb > 0 && queue_.empty() && !closed_)
          co_await write(server_.heartbeat_blank() ? std::string(" ") : std::string("1|X"), true);
        continue;
      }
      OutItem item = std::move(queue_.front());
      queue_.pop_front();
      switch (item.kind) {
        case OutItem::Kind::close: {
          closed_ = true;
          auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
          (void)ec;
          co_return;
        }
        case OutItem::Kind::drop: {
          closed_ = true;
          beast::get_lowest_layer(ws_).close();
          co_return;
        }
        case OutItem::Kind::stall: {
          // Stop the pending read (which would answer pings) and go quiet for good; the socket stays
          // open until the simulator ends.
          stalled_ = true;
          queue_.clear();
          beast::get_lowest_layer(ws_).cancel();
          for (;;) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await wake_.async_wait(use_tuple);
            (void)ec;
          }
        }
        case OutItem::Kind::raw_text:
        case OutItem::Kind::raw_binary:
          if (co_await write(item.text, item.kind == OutItem::Kind::raw_text) && item.sent_record) {
            server_.record_sent(std::move(*item.sent_record));
          }
          break;
        case OutItem::Kind::framed: {
          std::string payload = std::move(item.text);
          std::vector<std::uint64_t> quotes;
          std::vector<Json> records;
          if (item.quote_seq != 0) quotes.push_back(item.quote_seq);
          if (item.sent_record) records.push_back(std::move(*item.sent_record));
          const int per_frame = server_.messages_per_frame();
          for (int n = 1; n < per_frame && !queue_.empty() && queue_.front().kind == OutItem::Kind::framed; ++n) {
            payload += queue_.front().text;
            if (queue_.front().quote_seq != 0) quotes.push_back(queue_.front().quote_seq);
            if (queue_.front().sent_record) records.push_back(std::move(*queue_.front().sent_record));
            queue_.pop_front();
          }
          for (auto seq : quotes) server_.quote_written(seq);
          if (server_.split_messages() && payload.size() >= 2) {
            std::size_t cut = utf8_boundary_at_or_before(payload, server_.split_point(payload.size()));
            if (cut == 0) cut = payload.size();
            bool sent = co_await write(payload.substr(0, cut), true);
            if (sent && !closed_ && cut < payload.size()) sent = co_await write(payload.substr(cut), true);
            if (sent) {
              for (auto& r : records) server_.record_sent(std::move(r));
            }
          } else if (co_await write(payload, true)) {
            for (auto& r : records) server_.record_sent(std::move(r));
          }
          break;
        }
      }
    }
  }

  SimServer& server_;
  websocket::stream<Next> ws_;
  asio::steady_timer wake_;
  std::deque<OutItem> queue_;
  bool closed_ = false;
  bool stalled_ = false;
};

template <class Stream>
asio::awaitable<void> serve_http(SimServer& server, Stream stream) {
  beast::flat_buffer buf;
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(300));
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(64U * 1024U * 1024U);
    auto [ec, n] = co_await beast::http::async_read(stream, buf, parser, use_tuple);
    if (ec) break;
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      auto d = server.check_upgrade(req);
      if (d.refuse) {
        d.refuse->keep_alive(false);
        co_await beast::http::async_write(stream, *d.refuse, use_tuple);
        break;
      }
      auto ws = std::make_shared<WsSession<Stream>>(server, std::move(stream));
      co_await WsSession<Stream>::run(ws, std::move(req), std::move(d));
      co_return;
    }
    auto reply = server.handle_http(req);
    if (reply.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(reply.delay);
      co_await t.async_wait(use_tuple);
    }
    reply.res.version(req.version());
    reply.res.keep_alive(req.keep_alive());
    reply.res.prepare_payload();
    auto [wec, wn] = co_await beast::http::async_write(stream, reply.res, use_tuple);
    if (wec || !reply.res.keep_alive()) break;
  }
  beast::error_code ignored;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);
  }
}

asio::awaitable<void> serve_tls(SimServer& server, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *server.tls());
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve_http(server, std::move(stream));
}

asio::awaitable<void> accept_loop(SimServer& server, tcp::acceptor& acceptor, bool tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    const auto ex = acceptor.get_executor();
    if (tls)
      asio::co_spawn(ex, serve_tls(server, std::move(socket)), log_exception);
    else
      asio::co_spawn(ex, serve_http(server, beast::tcp_stream(std::move(socket))), log_exception);
  }
}

tcp::acceptor listen_on(asio::io_context& ioc, std::uint16_t port) {
  tcp::acceptor a(ioc);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen();
  return a;
}

}  // namespace

SimServer::SimServer(asio::io_context& ioc, SimOptions options)
    : ioc_(ioc),
      options_(std::move(options)),
      acceptor_(listen_on(ioc, options_.port)),
      market_(options_.seed, options_.live_account, options_.username),
      ids_(options_.seed * 7919U + 17U),
      wire_rng_(options_.seed * 104729U + 3U),
      quote_rate_(options_.quote_rate),
      quote_timer_(ioc),
      metrics_timer_(ioc),
      ring_(1U << 16U) {
  if (!options_.tls_cert.empty()) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls_->use_certificate_chain_file(options_.tls_cert);
    tls_->use_private_key_file(options_.tls_key.empty() ? options_.tls_cert : options_.tls_key,
                               asio::ssl::context::pem);
    control_acceptor_.emplace(listen_on(ioc, 0));
  }
  if (!options_.record_sent.empty()) {
    sent_log_.reset(std::fopen(options_.record_sent.c_str(), "w"));
    if (!sent_log_) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + options_.record_sent);
    }
  }
  faults_ = Json{{"reject_login", false},
                 {"login_not_json", false},
                 {"no_csrf_token", false},
                 {"no_account_id", false},
                 {"rest_error_status", 0},
                 {"rest_error_paths", Json::array()},
                 {"rest_delay_ms", 0},
                 {"redirect", false},
                 {"renew_cookie", false},
                 {"gzip", false},
                 {"silent_stream", false},
                 {"rest_needs_stream", options_.rest_needs_stream},
                 {"messages_per_frame", options_.messages_per_frame},
                 {"split_messages", options_.split_messages},
                 {"upgrade_status", 0},
                 {"login_account", options_.login_account},
                 {"csrf_after_login", options_.csrf_after_login},
                 {"orders_changes_only", options_.orders_changes_only}};
  apply_faults(options_.faults);
  if (options_.demo) market_.seed_demo();
  if (options_.reference_state) market_.seed_reference();
  market_.on_change([this](const std::string& account, const std::vector<std::int64_t>& orders) {
    on_market_change(account, orders);
  });
  market_.on_trade_log([this](const std::string& account, Json entry) {
    push(streams_on(account), "MESSAGE", account, Json::array({std::move(entry)}));
  });
}

void SimServer::start() {
  asio::co_spawn(ioc_, accept_loop(*this, acceptor_, tls_ != nullptr), log_exception);
  if (control_acceptor_) asio::co_spawn(ioc_, accept_loop(*this, *control_acceptor_, false), log_exception);
  rate_base_ = std::chrono::steady_clock::now();
  quote_loop();
  metrics_loop();
}

void SimServer::shutdown(std::function<void()> done) {
  beast::error_code ignored;
  acceptor_.close(ignored);
  if (control_acceptor_) control_acceptor_->close(ignored);
  quote_timer_.cancel();
  metrics_timer_.cancel();
  close_streams(false);
  auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(500));
  timer->async_wait([timer, done = std::move(done)](const beast::error_code&) { done(); });
}

}  // namespace ostrevan::sim
