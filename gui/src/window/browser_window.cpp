// Browser mode: no window; the embedded page and the script bridge served to a web browser over HTTP and
// one WebSocket per page, on 127.0.0.1 only, behind the checks of browser_access.hpp.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/bridge_hub.hpp"
#include "diag/diag.hpp"
#include "window/browser_access.hpp"
#include "window/page_assets.hpp"
#include "window/page_outbox.hpp"
#include "window/random_source.hpp"
#include "window/window_shell.hpp"

namespace ostrevan {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::size_t token_bytes = 16;  // 128 bits
// A request with a larger header makes the read fail, and on_read() then closes the connection
// without an answer.
constexpr std::size_t max_request_header = 16 * 1024;
constexpr std::size_t max_page_message = 4 * 1024 * 1024;   // one command call from the page
constexpr std::size_t max_queued_bytes = 64 * 1024 * 1024;  // a page this far behind gets a fresh start
constexpr auto http_idle_timeout = std::chrono::seconds(30);
// HTTP connections held at once (pages' WebSockets not counted). A client holding more, say by sending its
// headers a byte at a time, loses its oldest ones first; a browser sends a whole request at once.
constexpr std::size_t max_http_connections = 256;
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

class HttpConnection;

// Held through shared_ptr by the window, the HTTP connections and the page sockets, so it lasts
// until the last of them is gone. The hub is a plain reference and has to outlive them.
struct ServerShared {
  explicit ServerShared(BridgeHub& h) : hub(h) {}
  BridgeHub& hub;
  // The port really bound, filled in by create_impl(). The access check needs this one, because
  // the requested port may be 0.
  std::uint16_t port = 0;
  std::string token;
  // Pages attached to the hub, detached when the server goes: their sockets must not outlive its loop.
  std::mutex pages_mutex;
  std::set<std::uint64_t> pages;
  // The open HTTP connections, oldest first; used on the server's thread only.
  std::list<std::weak_ptr<HttpConnection>> http_connections;
};

template <class Response>
void add_page_headers(Response& res) {
  res.set("Content-Security-Policy", page_content_security_policy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

http::response<http::string_body> plain_response(unsigned version, bool keep_alive, http::status status,
                                                 std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  add_page_headers(res);
  res.keep_alive(keep_alive);
  res.body() = std::move(text);
  // Derives Content-Length from the body, so it has to come after the body is filled.
  res.prepare_payload();
  return res;
}

// One WebSocket: one page of the browser.
class PageSocket final : public PageConnection, public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(tcp::socket socket, std::shared_ptr<ServerShared> shared)
      : ws_(std::move(socket)), shared_(std::move(shared)), gap_timer_(ws_.get_executor()) {}

  // Answers an upgrade request that HttpConnection has already read. The options go first: the
  // decorator adds its headers to the handshake response, which async_accept() sends.
  void start(http::request<http::empty_body> upgrade) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(max_page_message);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { add_page_headers(res); }));
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Reports the size to the outbox at once, in the caller's context, while queue() runs later on
  // the socket's executor. There the message is either pushed or, on a closed page, its size is
  // discarded again.
  void send(std::string message) override {
    outbox_.handed(message.size());
    auto shared_message = std::make_shared<const std::string>(std::move(message));
    net::post(ws_.get_executor(), [self = shared_from_this(), shared_message] { self->queue(shared_message); });
  }

  std::size_t queued_bytes() const override { return outbox_.pending_bytes(); }

  // Posted like send(), so the check runs on the socket's executor. With nothing pending the
  // callback runs right there; otherwise write_next() calls it after the write that drains the
  // outbox. There is one slot: a later callback replaces a waiting one.
  void notify_when_drained(std::function<void()> drained) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), drained = std::move(drained)]() mutable {
      if (self->closed_) return;
      if (self->outbox_.pending_bytes() == 0) {
        drained();
      } else {
        self->on_drained_ = std::move(drained);
      }
    });
  }

 private:
  // The hub learns of the page only after a successful handshake. On failure nothing else holds
  // this object, so it goes away with the handler. Reading starts last because on_read() passes
  // page_id_ to the hub.
  void on_accept(beast::error_code ec) {
    if (ec) return;
    page_id_ = shared_->hub.attach(shared_from_this());
    attached_ = true;
    {
      std::lock_guard lock(shared_->pages_mutex);
      shared_->pages.insert(page_id_);
    }
    debug_line("bridge", "browser page attached");
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    if (ws_.got_text()) {
      const auto data = buffer_.cdata();
      // The view points into buffer_ and is valid only until consume() below. Binary messages do
      // not get here and are dropped.
      shared_->hub.on_message(page_id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    // Without this the next message would be appended to the one just handled.
    buffer_.consume(buffer_.size());
    read();
  }

  void queue(const std::shared_ptr<const std::string>& message) {
    if (closed_) {
      // Takes back the size that send() reported, since this message will never be pushed.
      outbox_.discard(message->size());
      return;
    }
    outbox_.push(message);
    // Exactly 67,108,864 held bytes still pass; one byte more disconnects the page.
    if (outbox_.held_bytes() > max_queued_bytes) {
      // The page cannot keep up; dropping it is better than growing without bound. It reconnects and
      // receives the whole state again.
      diag_line("bridge", "a browser page fell too far behind and was disconnected");
      close_now();
      return;
    }
    write_when_due();
  }

  // Writes what waits now, or arms the timer for the end of the gap when only state updates wait and the last
  // write began less than a gap ago.
  void write_when_due() {
    if (closed_) return;
    const auto due = outbox_.due();
    // No due time means there is no write to start now. The completion handler of a running write
    // calls this method again.
    if (!due) return;
    if (*due <= PageOutbox::Clock::now()) {
      // Something became due before the armed gap ended, so the timer is no longer needed.
      if (gap_armed_) {
        gap_armed_ = false;
        gap_timer_.cancel();
      }
      write_next();
      return;
    }
    if (gap_armed_) return;
    gap_armed_ = true;
    gap_timer_.expires_at(*due);
    gap_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // cancel() cannot recall a handler that is already queued with success, so the flag is
      // checked as well as the error.
      if (ec || !self->gap_armed_) return;
      self->gap_armed_ = false;
      self->write_when_due();
    });
  }

  // Everything queued goes out as one WebSocket message, so a busy stream costs one socket message per write
  // rather than one per change.
  void write_next() {
    // The outbox owns this text and net::buffer() does not copy it, so it must stay untouched
    // until the handler calls written().
    const std::string& frame = outbox_.take(PageOutbox::Clock::now());
    ws_.text(true);
    ws_.async_write(net::buffer(frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Comes before the error check so that the outbox knows the write is over when finish() asks
      // whether it may clear.
      const bool drained = self->outbox_.written();
      if (ec) {
        self->finish();
        return;
      }
      // Empties the slot before the call, so one callback runs at most once.
      if (drained && self->on_drained_) std::exchange(self->on_drained_, nullptr)();
      self->write_when_due();
    });
  }

  // Cuts the TCP connection without a WebSocket closing handshake. A read or write still pending
  // then completes with an error and calls finish() again, which is harmless.
  void close_now() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    finish();
  }

  // Reached from a failed read, a failed write and close_now(), possibly several times for one
  // page; attached_ makes the detach happen once. The outbox is left alone during a write because
  // async_write still reads from it. The hub is called after the lock is released.
  void finish() {
    closed_ = true;
    if (!outbox_.writing()) outbox_.clear();
    if (attached_) {
      attached_ = false;
      {
        std::lock_guard lock(shared_->pages_mutex);
        shared_->pages.erase(page_id_);
      }
      shared_->hub.detach(page_id_);
      debug_line("bridge", "browser page detached");
    }
  }

  // Declared before gap_timer_, whose initialiser takes its executor from here.
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<ServerShared> shared_;
  beast::flat_buffer buffer_;
  PageOutbox outbox_;
  net::steady_timer gap_timer_;
  bool gap_armed_ = false;
  std::function<void()> on_drained_;
  std::uint64_t page_id_ = 0;
  bool attached_ = false;
  bool closed_ = false;
};

// One HTTP connection: serves page files and hands WebSocket upgrades to a PageSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  // Not part of the constructor, because weak_from_this() and shared_from_this() work only once a
  // shared_ptr owns the object.
  void start() {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    peer_is_loopback_ = !ec && peer.address().is_loopback();
    auto& open = shared_->http_connections;
    if (open.size() >= max_http_connections) {
      // With 256 entries, closing the oldest unlists it and leaves 255, so the next line does
      // nothing. That line removes the front entry when its connection no longer exists.
      if (auto oldest = open.front().lock()) oldest->close();
      if (open.size() >= max_http_connections) open.pop_front();
    }
    listed_ = open.insert(open.end(), weak_from_this());
    read();
  }

  // May run twice: closing makes a pending read fail, and on_read() calls it again. unlist() does
  // nothing the second time.
  void close() {
    unlist();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

 private:
  void unlist() {
    if (!listed_) return;
    shared_->http_connections.erase(*listed_);
    listed_.reset();
  }

  void read() {
    // A parser handles one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(max_request_header));
    // A request that carries a body fails in the read, and the connection is closed.
    parser_->body_limit(0);
    // respond() sets no deadline of its own, so these 30 seconds cover waiting for the request,
    // reading it and writing its answer.
    stream_.expires_after(http_idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    auto req = parser_->release();
    const auto origin = req.find(http::field::origin);
    // Its views point into req, which therefore has to stay alive and unchanged until
    // check_access() returns.
    AccessRequest access;
    access.peer_is_loopback = peer_is_loopback_;
    access.host = req[http::field::host];
    if (origin != req.end()) access.origin = origin->value();
    access.target = req.target();
    const AccessDecision decision = check_access(access, shared_->port, shared_->token);

    if (decision.kind == AccessDecision::Kind::refuse) {
      debug_line("bridge", "refused a browser request: " + decision.reason);
      respond(plain_response(req.version(), false, http::status::forbidden, "Forbidden: " + decision.reason + "\n"));
      return;
    }
    if (decision.kind == AccessDecision::Kind::redirect) {
      auto res = plain_response(req.version(), req.keep_alive(), http::status::moved_permanently, "");
      // The trailing slash matters: with it a browser resolves a relative name such as app.js
      // below the token, without it at the root.
      res.set(http::field::location, "/" + shared_->token + "/");
      respond(std::move(res));
      return;
    }
    // Runs after the access check, so an upgrade passes the same rules as a file request. The HTTP
    // deadline and list entry are dropped before the socket moves to PageSocket, which sets its
    // own timeouts.
    if (decision.path == "ws" && websocket::is_upgrade(req)) {
      stream_.expires_never();
      unlist();
      std::make_shared<PageSocket>(stream_.release_socket(), shared_)->start(std::move(req));
      return;
    }
    if (req.method() != http::verb::get) {
      auto res = plain_response(req.version(), false, http::status::method_not_allowed, "Method not allowed\n");
      res.set(http::field::allow, "GET");
      respond(std::move(res));
      return;
    }
    const auto asset = find_page_asset(decision.path);
    if (!asset) {
      respond(plain_response(req.version(), req.keep_alive(), http::status::not_found, "Not found\n"));
      return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, page_content_type(asset->path));
    add_page_headers(res);
    res.keep_alive(req.keep_alive());
    res.body().assign(asset->bytes());
    res.prepare_payload();
    respond(std::move(res));
  }

  // The shared copy keeps the response alive until the write completes. The next read starts only
  // then, so requests on one connection are answered in order.
  void respond(http::response<http::string_body> res) {
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
    const bool keep = owned->keep_alive();
    http::async_write(stream_, *owned, [self = shared_from_this(), owned, keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) {
        self->close();
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<ServerShared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  bool peer_is_loopback_ = false;
  // Set while the connection is in the list. A std::list iterator stays valid when other entries
  // are erased.
  std::optional<std::list<std::weak_ptr<HttpConnection>>::iterator> listed_;
};

// create_impl() binds the socket, run_impl() announces the address and runs the loop on the
// calling thread, and close_impl() stops it. An accepted socket becomes an HttpConnection, and an
// upgrade turns that into a PageSocket.
class BrowserWindow final : public WindowShell {
 public:
  BrowserWindow(WindowSettings settings, BridgeHub& hub, std::uint16_t port,
                std::function<void(const std::string&)> announce)
      : WindowShell(std::move(settings), hub), requested_port_(port), announce_(std::move(announce)), acceptor_(ioc_) {}

  // shared_ is null when create_impl() never ran. The ids are swapped out under the lock so that
  // the hub is called without it.
  ~BrowserWindow() override {
    if (!shared_) return;
    std::set<std::uint64_t> pages;
    {
      std::lock_guard lock(shared_->pages_mutex);
      pages.swap(shared_->pages);
    }
    for (const auto id : pages) hub().detach(id);
  }

 protected:
  ShellResult create_impl() override {
    shared_ = std::make_shared<ServerShared>(hub());
    shared_->token = random_hex(token_bytes);
    beast::error_code ec;
    const tcp::endpoint where(net::ip::make_address_v4("127.0.0.1"), requested_port_);
    // Each step runs only if the one before succeeded, so ec holds the first failure.
    acceptor_.open(where.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return ShellResult(
          boost::system::in_place_error,
          CommandError{"Cannot listen on 127.0.0.1:" + std::to_string(requested_port_) + ": " + ec.message()});
    }
    shared_->port = acceptor_.local_endpoint().port();
    return {};
  }

  int run_impl() override {
    // The socket has been listening since create_impl(), so a browser opened by this callback
    // waits in the backlog until the loop runs.
    announce_("http://127.0.0.1:" + std::to_string(shared_->port) + "/" + shared_->token + "/");
    accept();
    ioc_.run();
    return 0;
  }

  void set_title_impl(const std::string&) override {
    // The page's own <title> names the browser tab.
  }

  // Posted so that the acceptor is touched on the loop's thread, whichever thread asks. stop()
  // makes run() return, and handlers still waiting are not run.
  ShellResult close_impl() override {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      ioc_.stop();
    });
    return {};
  }

 private:
  void accept() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
      // The acceptor was closed, so the chain of accepts ends here.
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: wait a moment rather than spin on an accept that fails at once.
        accept_retry_.expires_after(accept_retry_delay);
        accept_retry_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      beast::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec && peer.address().is_loopback()) {
        // Command answers and events are small writes that often follow one another before the page's
        // acknowledgement; with Nagle's rule on, such a write waits for that (possibly delayed) ack.
        socket.set_option(tcp::no_delay(true), peer_ec);
        std::make_shared<HttpConnection>(std::move(socket), shared_)->start();
      } else {
        socket.close(peer_ec);
      }
      accept();
    });
  }

  std::uint16_t requested_port_;
  std::function<void(const std::string&)> announce_;
  // Declared before the acceptor and the timer, so it is destroyed after them.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  net::steady_timer accept_retry_{ioc_};
  std::shared_ptr<ServerShared> shared_;
};

}  // namespace

// Port 0 lets the system pick a free port; announce receives the resulting address, token
// included, from run_impl().
std::unique_ptr<WindowShell> make_browser_window(WindowSettings settings, BridgeHub& hub, std::uint16_t port,
                                                 std::function<void(const std::string&)> announce) {
  return std::make_unique<BrowserWindow>(std::move(settings), hub, port, std::move(announce));
}

}  // namespace ostrevan
