// The platform simulator's server: HTTP(S) with the login page, the login, the REST endpoints and the control API
// under /__sim/, and the push stream (WebSocket carrying Atmosphere with message-size tracking).
//
// Everything runs on the one io_context thread given to the constructor; no member may be called from another
// thread. Construction throws std::system_error when the port cannot be bound or the certificate not loaded.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "market.hpp"

namespace ostrevan::sim {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct SimOptions {
  std::uint16_t port = 0;
  std::string username = "demo";
  std::string password = "demo";
  double quote_rate = 0;
  std::uint64_t seed = 1;
  std::string tls_cert;
  std::string tls_key;
  int messages_per_frame = 1;
  bool split_messages = false;
  std::size_t fragment_bytes = 0;  // > 0: send WebSocket messages as frames of at most this many bytes
  std::string live_account = "2001";
  std::string login_account = "1001";
  bool demo = false;
  bool reference_state = false;    // the benchmarks' busy account: 500 instruments, 50 positions, 300 orders
  bool csrf_after_login = false;   // public clients' order: the token is bound to the logged-in session
  bool rest_needs_stream = false;  // REST answers 409 until the session opened a push stream
  int heartbeat_seconds = 0;       // 0: no server heartbeats (the platform's default)
  bool heartbeat_blank = false;    // heartbeat as a bare " " instead of "1|X"
  bool quote_date_us = false;      // QUOTE `date` in epoch microseconds, strictly increasing (unique key)
  bool quotes_subscribed_only = false;
  bool orders_changes_only = false;  // ORDERS carries only the changed orders instead of the session's list
  std::string close_form = "any";    // accepted close-position bodies: "any", "key" (positionKey), "legs"
  bool refuse_bad_upgrade = false;   // upgrade without a valid session: 403 instead of accept-then-close 1000
  Json faults = Json::object();      // initial fault switches (same keys as POST /__sim/faults)
  std::string record_sent;           // file: one JSON line per ORDERS message handed to a stream's socket
};

// What the writer of a push stream sends.
struct OutItem {
  // stall: from now on neither read nor write (no pong either) while the connection stays open, as a peer
  // behind a pulled cable or a sleeping laptop looks from here.
  enum class Kind { framed, raw_text, raw_binary, close, drop, stall } kind = Kind::framed;
  std::string text;
  std::uint64_t quote_seq = 0;  // non-zero for a QUOTE message: its send time is recorded
  // With --record-sent, for an ORDERS message: the line written to the record once the message is sent.
  std::optional<Json> sent_record;
};

struct LoginSession {
  std::string id;  // current JSESSIONID value
  std::string csrf;
  bool authenticated = false;
  std::string account;
  bool stream_seen = false;
  std::set<std::string> market_data;  // symbols subscribed through /api/marketdata
};

// One open push stream, as the server sees it (the WebSocket session implements it).
class PushStream {
 public:
  virtual ~PushStream() = default;
  virtual void enqueue(OutItem item) = 0;
  std::shared_ptr<LoginSession> session;
  std::string tracking_id;
  bool track_size = true;
};

class SimServer {
 public:
  SimServer(boost::asio::io_context& ioc, SimOptions options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Starts accepting and the quote and metrics timers.
  void start();
  // Stops accepting and quoting, closes every push stream with code 1000, then calls `done` (after at most
  // half a second, whether or not the clients answered the close).
  void shutdown(std::function<void()> done);
  std::string base_url() const;
  std::string control_url() const;

  // --- used by the connection sessions (net.cpp) ---
  struct Reply {
    Response res;
    std::chrono::milliseconds delay{0};
  };
  Reply handle_http(Request& req);

  struct UpgradeDecision {
    std::optional<Response> refuse;
    std::shared_ptr<LoginSession> session;  // null: accept, then close the stream with 1000
    std::string tracking_id;
    bool handshake = false;
    bool track_size = true;
  };
  UpgradeDecision check_upgrade(const Request& req);
  void stream_opened(const std::shared_ptr<PushStream>& s, const UpgradeDecision& d);
  void record_ws_text(const std::string& text);
  void quote_written(std::uint64_t seq);
  // Writes one line of the --record-sent file (adds the send time); nothing without the option.
  void record_sent(Json entry);
  int messages_per_frame() const;
  bool split_messages() const;
  int heartbeat_seconds() const { return options_.heartbeat_seconds; }
  bool heartbeat_blank() const { return options_.heartbeat_blank; }
  std::size_t fragment_bytes() const { return options_.fragment_bytes; }
  std::size_t split_point(std::size_t size);
  boost::asio::ssl::context* tls() { return tls_.get(); }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> sent_log_{nullptr, &std::fclose};
  void record(const Request& req);
  Reply login_page(const Request& req);
  Reply login(const Request& req);
  Reply api(Request& req, const std::string& path, const std::map<std::string, std::string>& query);
  Reply control(Request& req, const std::string& path, const std::map<std::string, std::string>& query);
  std::shared_ptr<LoginSession> session_of(const Request& req) const;
  std::string new_session_id();
  void set_cookie(Response& res, const std::string& name, const std::string& value) const;
  Reply json_reply(int status, const Json& body) const;
  Reply message_reply(int status, const std::string& message) const;
  void finish(const Request& req, Reply& r);

  // pushes
  std::vector<std::shared_ptr<PushStream>> live_streams();
  void push(const std::vector<std::shared_ptr<PushStream>>& to, const char* type, const Json& account, Json body,
            std::uint64_t quote_seq = 0);
  std::vector<std::shared_ptr<PushStream>> streams_on(const std::string& account);
  void push_account_state(const std::vector<std::shared_ptr<PushStream>>& to, const std::string& account);
  void on_market_change(const std::string& account, const std::vector<std::int64_t>& orders);
  void send_malformed(const Json& kinds);
  void close_streams(bool drop);
  void stall_streams();
  void emit_quote();
  void publish_quote(std::size_t i, std::int64_t date);
  void quote_loop();
  void metrics_loop();
  void apply_faults(const Json& j);

  bool fault_flag(const char* key) const;
  int fault_int(const char* key) const;
  std::string fault_text(const char* key) const;

  boost::asio::io_context& ioc_;
  SimOptions options_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ip::tcp::acceptor> control_acceptor_;
  Market market_;
  std::mt19937_64 ids_;
  std::mt19937_64 wire_rng_;
  Json faults_;
  std::map<std::string, std::shared_ptr<LoginSession>> sessions_;
  std::vector<std::weak_ptr<PushStream>> streams_;
  std::map<std::string, Json> positions_sent_;  // per account: the POSITIONS body last pushed
  std::deque<Json> requests_;
  std::uint64_t request_seq_ = 0;

  // quotes
  double quote_rate_ = 0;
  boost::asio::steady_timer quote_timer_;
  boost::asio::steady_timer metrics_timer_;
  std::chrono::steady_clock::time_point rate_base_;
  std::uint64_t sent_since_base_ = 0;
  std::uint64_t quote_seq_ = 0;
  std::int64_t last_date_ = 0;
  std::set<std::string> metrics_dirty_;
  struct QuoteRecord {
    std::uint64_t seq = 0;
    std::string symbol;
    std::int64_t date = 0;
    double bid = 0, ask = 0;
    std::int64_t queued_ns = 0;      // CLOCK_MONOTONIC (steady_clock) nanoseconds
    std::int64_t sent_ns = 0;        // when the first stream handed it to the socket; 0 = not yet
    std::int64_t sent_epoch_us = 0;  // the same instant on the system clock
  };
  std::vector<QuoteRecord> ring_;
};

}  // namespace ostrevan::sim
