#pragma once
// The transport: one TCP connection to TWS or IB Gateway, owned by one reader thread.
//
// Whatever the outbound pacer setting, no burst of ours goes above TWS's message rate (50 a second, counted as
// it reads them; a client above it is dropped): at most `burst_limit` frames leave in any `burst_window`, the
// excess waits on the reader thread, orders and cancels ahead of the rest, each kind in the order it was sent.
// Below the rate frames leave at once.
//
// The reader thread runs the connection's io_context: it reads frames, decodes them and hands each message
// to whoever waits for it (by request id, by order id, or to the collectors of the requests that carry no
// id). Writes from any thread are posted to that thread and go out one at a time, whole frames only, so
// frames never interleave. `close` ends the socket and closes every registered queue at once, so nothing
// waits on a dead connection; a queue registered after the close is handed back already closed.
//
// Internal to the client (TwsClient); not meant for the connector.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "broker/outbound_pacer.hpp"
#include "ibkr/tws/decoder.hpp"
#include "ibkr/tws/subscription.hpp"
#include "ibkr/tws/wire.hpp"

namespace ostrevan::ibkr::tws {

inline constexpr std::size_t burst_limit = 45;
inline constexpr std::chrono::milliseconds burst_window{1100};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, announces the version range, checks the server's answer, starts the API session for
  // `client_id` and waits for the first next-valid-id. Blocks the caller up to `timeout`. On failure the
  // connection is closed (call join() afterwards).
  TwsResult<ServerHello> open(const std::string& host, const std::string& port, std::int32_t client_id,
                              std::chrono::milliseconds timeout);

  // Queues a whole frame for writing. Fails when the frame was refused by the encoder or the connection is
  // closed. With a pacer the frame first waits its turn there (other lane) and the call returns at once.
  TwsResult<void> send(TwsResult<std::string> frame);
  // The same for orders and cancels: with a pacer they wait in its trading lane. With `order` set the call
  // blocks until the frame left the queue, and fails with the pacer's text when the order was cancelled in
  // the queue or the connection closed first.
  TwsResult<void> send_trading(TwsResult<std::string> frame, std::optional<QueuedOrder> order = std::nullopt);

  // Paces every send (the handshake's two frames are written directly, before it). Call before open().
  // Closing the connection shuts the pacer down.
  void set_pacer(std::shared_ptr<OutboundPacer> pacer) { pacer_ = std::move(pacer); }

  // Idempotent; the first reason is what every waiting consumer is told.
  void close(const std::string& reason);
  // Waits for the reader thread (never call it from that thread).
  void join();
  bool is_open() const { return !closed_.load(); }
  // When bytes last came from TWS (steady clock).
  std::chrono::steady_clock::time_point last_read() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_read_.load()));
  }
  std::string close_reason() const;

  // TWS's own links as its session notices (id -1) left them, from the first message on: lost to IB (1100
  // until 1101/1102), and broken to the server (2110 until 1101/1102 or a farm's OK). Kept here because such
  // notices can come before anything watches for them (while the connect-time fetches run).
  struct LinkState {
    bool lost = false;
    bool server_link_broken = false;
  };
  LinkState link_state() const;

  std::int32_t take_order_id() { return next_order_id_.fetch_add(1); }
  // Takes the next order id, builds its frame with `encode` and queues it (pacer or socket) in one step under
  // one lock, so frames reach TWS in the order of their ids whatever the number of threads placing orders
  // (TWS refuses an id not above every id it saw, error 103). A watch for the id is registered before the
  // frame can leave. Returns the id and the watch; with a pacer it then waits (outside the lock) until the
  // frame left the queue, and fails with the pacer's text when it never did.
  struct SentOrder {
    std::int32_t order_id = 0;
    std::shared_ptr<MessageQueue> watch;
  };
  TwsResult<SentOrder> send_next_order(const std::function<TwsResult<std::string>(std::int32_t)>& encode,
                                       std::optional<QueuedOrder> order);
  std::int32_t peek_order_id() const { return next_order_id_.load(); }

  // Registries. Each returns the queue (already closed when the connection is).
  std::shared_ptr<MessageQueue> add_request(std::int32_t req_id, std::shared_ptr<MessageQueue> shared = nullptr);
  // A queue not tied to an id, closed with the connection (for add_request's `shared`).
  std::shared_ptr<MessageQueue> add_sink();
  void remove_request(std::int32_t req_id);
  std::shared_ptr<MessageQueue> add_order_watch(std::int32_t order_id);
  void remove_order_watch(std::int32_t order_id, const std::shared_ptr<MessageQueue>& queue);
  // Receivers of every position report and positions end (the open positions subscription).
  std::shared_ptr<MessageQueue> add_position_stream();
  // True when it was the last one.
  bool remove_position_stream(const std::shared_ptr<MessageQueue>& queue);
  bool has_position_streams() const;
  std::shared_ptr<MessageQueue> add_order_stream();
  void remove_order_stream(const std::shared_ptr<MessageQueue>& queue);
  std::shared_ptr<MessageQueue> add_accounts_watch();
  void remove_accounts_watch(const std::shared_ptr<MessageQueue>& queue);
  // Collectors of the two id-less requests; one of each at a time (the client serialises them).
  std::shared_ptr<MessageQueue> set_positions_collector();
  void clear_positions_collector();
  std::shared_ptr<MessageQueue> set_open_orders_collector();
  void clear_open_orders_collector();

  // For the decoder benchmark and tests: dispatch one payload as if the reader thread had read it.
  void dispatch_payload(std::string_view payload);

 private:
  void start_read();
  void on_bytes(std::size_t n);
  void handle_hello(std::string_view payload);
  void dispatch(Incoming&& message);
  void do_write();
  // Hands a frame to the reader thread, which writes it within the burst limit (trading frames first).
  void post_frame(std::string frame, bool trading = false);
  void release_held();
  TwsResult<void> send_paced(TwsResult<std::string> frame, OutboundLane lane, std::optional<QueuedOrder> order);
  void fail_handshake(std::string text);
  bool hs_next_id_ready();
  std::shared_ptr<MessageQueue> closed_queue() const;
  // A new queue among `listeners` (a closed one once the connection has ended); the removal says whether
  // none is left.
  std::shared_ptr<MessageQueue> add_listener(std::vector<std::shared_ptr<MessageQueue>>& listeners);
  bool remove_listener(std::vector<std::shared_ptr<MessageQueue>>& listeners,
                       const std::shared_ptr<MessageQueue>& queue);

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  std::thread thread_;

  // Reader-thread state.
  FrameBuffer frames_;
  std::vector<char> read_buffer_;
  std::deque<std::string> write_queue_;
  // The burst limit: when frames went into the write queue within the window, and those waiting their turn.
  std::deque<std::chrono::steady_clock::time_point> sent_times_;
  std::deque<std::string> held_trading_;
  std::deque<std::string> held_other_;
  boost::asio::steady_timer burst_timer_;
  bool burst_timer_armed_ = false;
  bool hello_done_ = false;
  std::int32_t client_id_ = 0;

  // Handshake hand-over to the caller of open().
  std::mutex hs_mutex_;
  std::condition_variable hs_ready_;
  bool hs_hello_ = false;
  bool hs_next_id_ = false;
  std::optional<std::string> hs_error_;
  ServerHello hello_;

  std::shared_ptr<OutboundPacer> pacer_;
  std::mutex order_send_mutex_;  // one id taken and queued at a time
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::rep> last_read_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<std::int32_t> next_order_id_{0};

  mutable std::mutex reg_mutex_;
  LinkState link_state_;  // under reg_mutex_
  std::string close_reason_;
  std::map<std::int32_t, std::shared_ptr<MessageQueue>> requests_;
  std::multimap<std::int32_t, std::shared_ptr<MessageQueue>> order_watches_;
  std::vector<std::shared_ptr<MessageQueue>> order_streams_;
  std::vector<std::shared_ptr<MessageQueue>> position_streams_;
  std::vector<std::shared_ptr<MessageQueue>> accounts_watches_;
  std::shared_ptr<MessageQueue> positions_;
  std::shared_ptr<MessageQueue> open_orders_;
  std::vector<std::shared_ptr<MessageQueue>> sinks_;
};

}  // namespace ostrevan::ibkr::tws
