/*
 * Runs one TWS socket on a reader thread of its own: it shakes hands, cuts incoming bytes into
 * messages and hands each to the queues registered for it. Outgoing frames from any thread are
 * posted to that thread, held back while the burst window is full, and written one at a time. The
 * socket, the write and hold queues and the frame buffer are used on that thread alone and need no
 * lock; reg_mutex_ guards the registered queues, hs_mutex_ the handshake result open() waits for.
 * close() takes effect once, ends the registered queues with its reason and posts the socket's
 * teardown.
 */
#include "ibkr/tws/connection.hpp"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "diag/diag.hpp"
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/error_codes.hpp"
#include "ibkr/tws/requests.hpp"

namespace ostrevan::ibkr::tws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// The three ways a peer's departure shows up: an orderly end of stream, a reset, or a write to a
// connection already gone. Other errors keep their own system text.
bool is_hang_up(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The text of a socket failure before the session is ready. A hang-up there is TWS refusing the session:
// before its version reply (API connections off, an untrusted address), or right after the session start,
// as some versions answer a client id already in use instead of sending error 326.
std::string handshake_failure(const error_code& ec, bool after_version) {
  if (!is_hang_up(ec)) return ec.message();
  if (after_version) return std::string(session_start_closed_text) + " (" + ec.message() + ")";
  return "connection reset: TWS/Gateway closed the connection during the handshake (" + ec.message() + ")";
}
}  // namespace

// The work guard keeps ioc_.run() from returning while nothing is pending; close() releases it,
// and that is what lets the reader thread end.
Connection::Connection()
    : work_(asio::make_work_guard(ioc_)), socket_(ioc_), resolver_(ioc_), read_buffer_(64 * 1024), burst_timer_(ioc_) {}

Connection::~Connection() {
  close("connection closed");
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

TwsResult<ServerHello> Connection::open(const std::string& host, const std::string& port, std::int32_t client_id,
                                        std::chrono::milliseconds timeout) {
  // Written before the thread below starts, so the reader thread can use it without a lock.
  client_id_ = client_id;
  // Queued now, run once the thread calls ioc_.run(). Each step starts the next from its own
  // handler: resolve, connect, then write and read. A failure at any step goes through
  // fail_handshake(), which wakes the wait below.
  asio::post(ioc_, [this, host, port] {
    resolver_.async_resolve(host, port, [this](const error_code& ec, asio::ip::tcp::resolver::results_type results) {
      if (ec) return fail_handshake(ec.message());
      asio::async_connect(socket_, results, [this](const error_code& cec, const asio::ip::tcp::endpoint&) {
        if (cec) return fail_handshake(handshake_failure(cec, false));
        error_code ignored;
        // Switches off the socket's batching of small writes, so a short frame such as an order
        // goes out at once. A failure to set it is harmless to the protocol and ignored.
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        // Goes straight into the write queue, so the handshake does not count against the burst
        // window that release_held() keeps.
        write_queue_.push_back(encode_handshake());
        do_write();
        start_read();
      });
    });
  });
  thread_ = std::thread([this] { ioc_.run(); });

  std::unique_lock lock(hs_mutex_);
  // The session counts as ready at the first NextValidId, not at the version reply. The predicate
  // also covers an answer that came before this wait began.
  const bool answered = hs_ready_.wait_for(lock, timeout, [&] { return hs_next_id_ || hs_error_.has_value(); });
  if (!answered) {
    // close() takes hs_mutex_ itself, so the lock must be given up first or this thread would
    // block on its own mutex. The same holds for the error branch below, which copies the text
    // before unlocking.
    lock.unlock();
    const std::string text =
        "no answer from TWS/Gateway within " + std::to_string(timeout.count() / 1000) + " s during the handshake";
    close(text);
    return TwsError{text};
  }
  if (hs_error_) {
    const std::string text = *hs_error_;
    lock.unlock();
    close(text);
    return TwsError{text};
  }
  return hello_;
}

// Records the first error for open() to return and closes the connection. It also serves fatal
// errors later in the session: hs_next_id_ is set by then, so no handshake error is recorded and
// only the close takes effect.
void Connection::fail_handshake(std::string text) {
  {
    std::lock_guard lock(hs_mutex_);
    if (!hs_error_ && !hs_next_id_) hs_error_ = text;
  }
  hs_ready_.notify_all();
  close(text);
}

TwsResult<void> Connection::send(TwsResult<std::string> frame) {
  // With a pacer, success here means the frame was accepted for sending; without one, that it was
  // posted to the reader thread. Neither tells whether TWS received it.
  if (pacer_) return send_paced(std::move(frame), OutboundLane::other, std::nullopt);
  if (!frame) return frame.error();
  if (closed_.load()) return TwsError{close_reason()};
  post_frame(std::move(*frame));
  return {};
}

TwsResult<void> Connection::send_trading(TwsResult<std::string> frame, std::optional<QueuedOrder> order) {
  if (pacer_) return send_paced(std::move(frame), OutboundLane::trading, std::move(order));
  if (!frame) return frame.error();
  if (closed_.load()) return TwsError{close_reason()};
  post_frame(std::move(*frame), true);
  return {};
}

TwsResult<Connection::SentOrder> Connection::send_next_order(
    const std::function<TwsResult<std::string>(std::int32_t)>& encode, std::optional<QueuedOrder> order) {
  std::future<std::optional<std::string>> done;
  SentOrder sent;
  {
    // Spans drawing the id and submitting the frame. Without it a thread holding id 42 could
    // submit before the one holding 41, and the orders would reach TWS out of id order. The wait
    // for the pacer happens after the lock is released, so one waiting order does not hold up the
    // next submission.
    std::lock_guard serial(order_send_mutex_);
    if (closed_.load()) return TwsError{close_reason()};
    sent.order_id = take_order_id();
    auto frame = encode(sent.order_id);
    if (!frame) return frame.error();  // the id is used up; ids need only grow
    // Registered before the frame is posted, so TWS's first word on the order cannot slip past the
    // watch.
    sent.watch = add_order_watch(sent.order_id);
    if (!pacer_) {
      post_frame(std::move(*frame), true);
      return sent;
    }
    // The pacer keeps the order of submission within its lane: submitting under this lock is enough.
    OutboundPacer::Request r;
    r.lane = OutboundLane::trading;
    auto f = std::make_shared<std::string>(std::move(*frame));
    // Shared because both callbacks below settle the same promise: an empty value means the order
    // left the pacer, a text means it never did.
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    done = outcome->get_future();
    r.order = std::move(order);
    r.release = [this, f, outcome] {
      post_frame(std::move(*f));
      outcome->set_value(std::nullopt);
    };
    r.fail = [outcome](const std::string& text) { outcome->set_value(text); };
    pacer_->submit(std::move(r));
  }
  // Blocks until the pacer releases or fails the order. close() shuts the pacer down, so an order
  // still waiting then is not left in its lane.
  if (auto failed = done.get()) {
    remove_order_watch(sent.order_id, sent.watch);
    return TwsError{*failed};
  }
  return sent;
}

// Moves a frame onto the reader thread, where the hold queues live. The trading flag is set only
// when there is no pacer: paced frames all go through held_other_, so one first-in, first-out
// queue keeps the order the pacer chose.
void Connection::post_frame(std::string frame, bool trading) {
  asio::post(ioc_, [this, trading, f = std::move(frame)]() mutable {
    // Checked again here because the connection may have closed between the posting and this run.
    if (closed_.load()) return;
    (trading ? held_trading_ : held_other_).push_back(std::move(f));
    release_held();
  });
}

// Lets frames out under a sliding window: at most burst_limit of them within any burst_window.
// Were the limit 3 and frames released at 0, 10 and 20 ms, a fourth would wait until burst_window
// after the first, and only one place would open then. Waiting trading frames go ahead of the
// others.
void Connection::release_held() {
  const auto now = std::chrono::steady_clock::now();
  while (!sent_times_.empty() && now - sent_times_.front() >= burst_window) sent_times_.pop_front();
  // Noted before frames are added. A non-empty queue means a write is in flight whose handler will
  // go on to the new frames; starting another would mix two writes on one socket.
  const bool idle = write_queue_.empty();
  while (sent_times_.size() < burst_limit && (!held_trading_.empty() || !held_other_.empty())) {
    auto& from = held_trading_.empty() ? held_other_ : held_trading_;
    write_queue_.push_back(std::move(from.front()));
    from.pop_front();
    sent_times_.push_back(now);
  }
  if (idle && !write_queue_.empty()) do_write();
  if ((held_trading_.empty() && held_other_.empty()) || burst_timer_armed_) return;
  // The next frame may leave once the oldest one in the window has left it.
  burst_timer_armed_ = true;
  // Frames still held mean the loop stopped at the limit, so sent_times_ is not empty and front()
  // is valid, given a burst_limit above zero.
  burst_timer_.expires_at(sent_times_.front() + burst_window);
  burst_timer_.async_wait([this](const error_code& ec) {
    burst_timer_armed_ = false;
    // Teardown cancels the timer, which runs this handler with an error; nothing may be released
    // then.
    if (ec || closed_.load()) return;
    release_held();
  });
}

TwsResult<void> Connection::send_paced(TwsResult<std::string> frame, OutboundLane lane,
                                       std::optional<QueuedOrder> order) {
  if (!frame) return frame.error();
  if (closed_.load()) return TwsError{close_reason()};
  OutboundPacer::Request r;
  r.lane = lane;
  // The frame is posted to the reader thread as it leaves the pacer, under the pacer's lock, so frames keep
  // the order in which the pacer lets them go.
  auto f = std::make_shared<std::string>(std::move(*frame));
  // Requests and cancels carry no QueuedOrder: they are submitted without waiting, and no fail
  // callback reports one that never left. An order makes the caller wait below for its fate.
  if (!order) {
    r.release = [this, f] { post_frame(std::move(*f)); };
    pacer_->submit(std::move(r));
    return {};
  }
  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  auto done = outcome->get_future();
  r.order = std::move(order);
  r.release = [this, f, outcome] {
    post_frame(std::move(*f));
    outcome->set_value(std::nullopt);
  };
  r.fail = [outcome](const std::string& text) { outcome->set_value(text); };
  pacer_->submit(std::move(r));
  if (auto failed = done.get()) return TwsError{*failed};
  return {};
}

// Writes the front frame and calls itself from the handler until the queue is empty. The frame
// stays in the queue until its write is done, because asio::buffer only refers to its bytes.
void Connection::do_write() {
  if (write_queue_.empty()) return;
  asio::async_write(socket_, asio::buffer(write_queue_.front()), [this](const error_code& ec, std::size_t) {
    // The queue is only ever emptied here, where no write is in flight: the frame being written lives in it.
    if (ec || closed_.load()) {
      write_queue_.clear();
      if (!ec || closed_.load()) return;
      // Before the first valid order id a failure belongs to the handshake and must reach open();
      // hello_done_ decides whether a hang-up is put down to the version exchange or to the
      // session start.
      if (!hs_next_id_ready()) return fail_handshake(handshake_failure(ec, hello_done_));
      close("connection to TWS/Gateway lost: " + ec.message());
      return;
    }
    write_queue_.pop_front();
    do_write();
  });
}

void Connection::start_read() {
  socket_.async_read_some(asio::buffer(read_buffer_), [this](const error_code& ec, std::size_t n) {
    if (ec) {
      // Our own close aborts the pending read; that is not a new failure.
      if (closed_.load()) return;
      if (!hs_next_id_ready()) {
        fail_handshake(handshake_failure(ec, hello_done_));
      } else {
        close(is_hang_up(ec) ? "connection closed by TWS/Gateway" : "connection to TWS/Gateway lost: " + ec.message());
      }
      return;
    }
    on_bytes(n);
    // The next read starts only after on_bytes() has copied the data out, since both use the same
    // read_buffer_.
    if (!closed_.load()) start_read();
  });
}

bool Connection::hs_next_id_ready() {
  std::lock_guard lock(hs_mutex_);
  return hs_next_id_;
}

void Connection::on_bytes(std::size_t n) {
  last_read_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  frames_.append(read_buffer_.data(), n);
  // One read may hold several frames or part of one. If two and a half arrive, two are handled
  // here and the rest stays in frames_ for the next read. closed_ is tested each time because a
  // handled message may itself end the session.
  while (!closed_.load()) {
    auto next = frames_.next();
    if (!next) {
      // An error here means the stream can no longer be cut into frames, so the connection ends.
      // An undecodable message inside a good frame is merely dropped, in dispatch_payload().
      close(next.error().text);
      return;
    }
    if (!*next) return;
    if (!hello_done_) {
      handle_hello(**next);
    } else {
      dispatch_payload(**next);
    }
  }
}

void Connection::handle_hello(std::string_view payload) {
  auto hello = decode_server_hello(payload);
  if (!hello) return fail_handshake("unreadable server version reply: " + hello.error().text);
  const std::int32_t v = hello->server_version;
  // Both limits are inclusive: a server at exactly required_server_version or max_client_version
  // passes.
  if (v < required_server_version) {
    return fail_handshake("TWS/IB Gateway too old (server version " + std::to_string(v) + ", need " +
                          std::to_string(required_server_version) + ")");
  }
  if (v > max_client_version) {
    return fail_handshake("TWS/IB Gateway answered server version " + std::to_string(v) +
                          ", outside the range this client speaks (" + std::to_string(min_client_version) + ".." +
                          std::to_string(max_client_version) + ")");
  }
  // Set before the session start is sent, so the next frame is decoded as a message and a hang-up
  // from here on is reported as following the session start.
  hello_done_ = true;
  {
    std::lock_guard lock(hs_mutex_);
    hello_ = std::move(*hello);
  }
  auto start = encode_start_api(client_id_);
  write_queue_.push_back(std::move(*start));
  // A size of 1 means no write was in flight. If the handshake frame's write handler has yet to
  // run, the size is 2 and that handler will send this frame.
  if (write_queue_.size() == 1) do_write();
}

void Connection::dispatch_payload(std::string_view payload) {
  auto message = decode_message(payload);
  if (!message) {
    debug_line("tws", "dropped a message: " + message.error().text);
    return;
  }
  dispatch(std::move(*message));
}

namespace {
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

// Works out the receivers first and pushes last. The lists are read under reg_mutex_, but the
// pushes happen without it; the shared pointers keep a queue alive even if it is unregistered in
// between. A message nobody registered for is dropped.
void Connection::dispatch(Incoming&& message) {
  std::shared_ptr<MessageQueue> target;
  std::vector<std::shared_ptr<MessageQueue>> targets;
  auto by_request = [&](std::int32_t id) {
    std::lock_guard lock(reg_mutex_);
    if (auto it = requests_.find(id); it != requests_.end()) target = it->second;
  };
  // An order id names an order only with its client id: a waiting placement or cancel of ours hears only
  // about our own order of that id, never about another client's order of the same number.
  auto order_related = [&](std::int32_t order_id, std::int32_t client_id, bool to_collector) {
    std::lock_guard lock(reg_mutex_);
    // While a snapshot of all open orders is being collected, its messages are its answer: handing them to
    // the order streams as well would make every snapshot look like a burst of order changes.
    if (to_collector && open_orders_) {
      targets.push_back(open_orders_);
    } else {
      targets.insert(targets.end(), order_streams_.begin(), order_streams_.end());
    }
    // The watches hear their order's messages even during a snapshot, so a placement made
    // meanwhile still gets its answer.
    if (client_id != client_id_) return;
    auto [first, last] = order_watches_.equal_range(order_id);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  };

  std::visit(overloaded{
                 [&](const Unhandled&) {},
                 [&](const ManagedAccounts&) {
                   std::lock_guard lock(reg_mutex_);
                   targets = accounts_watches_;
                 },
                 [&](const NextValidId& n) {
                   std::int32_t current = next_order_id_.load();
                   // Only ever raises the counter: if it stands at 58 and TWS reports 50, it stays
                   // at 58 and no id is given out twice. A failed exchange reloads current, and
                   // the comparison is made again.
                   while (n.order_id > current && !next_order_id_.compare_exchange_weak(current, n.order_id)) {}
                   {
                     std::lock_guard lock(hs_mutex_);
                     hs_next_id_ = true;
                   }
                   hs_ready_.notify_all();
                 },
                 [&](const ErrorMessage& e) {
                   debug_line("tws", "TWS " + std::string(is_notice(e.code) ? "notice " : "error ") +
                                         std::to_string(e.code) + " (id " + std::to_string(e.id) + "): " + e.text);
                   // Applies at any time in the session, not only during the handshake. The
                   // connection closes, and the queues learn of it from the close reason.
                   if (is_fatal_for_session(e.code)) {
                     fail_handshake("TWS error " + std::to_string(e.code) + ": " + e.text);
                     return;
                   }
                   std::lock_guard lock(reg_mutex_);
                   // An id of -1 names neither a request nor an order, so the message concerns the
                   // session as a whole and updates the link state.
                   if (e.id == -1) {
                     switch (e.code) {
                       case connectivity_lost_code: link_state_.lost = true; break;
                       case connectivity_restored_data_lost_code:
                       // Restored connectivity clears both flags, whereas the farm messages below
                       // clear only server_link_broken and leave a lost connection marked as lost.
                       case connectivity_restored_code: link_state_ = LinkState{}; break;
                       case server_link_broken_code: link_state_.server_link_broken = true; break;
                       case 2104:  // a farm's connection OK
                       case 2106:
                       case 2158: link_state_.server_link_broken = false; break;
                       default: break;
                     }
                     // Connectivity and other session notices: the order streams watch the session's health.
                     targets = order_streams_;
                     // Leaves only this handler; the order streams just chosen are still served
                     // after the visit.
                     return;
                   }
                   if (auto it = requests_.find(e.id); it != requests_.end()) target = it->second;
                   // Errors carry no client id, so unlike order messages they reach each watch on
                   // this number.
                   auto [first, last] = order_watches_.equal_range(e.id);
                   for (auto it = first; it != last; ++it) targets.push_back(it->second);
                   // An id below the request range names an order: its stream learns of a later refusal.
                   if (e.id > 0 && e.id < first_request_id) {
                     targets.insert(targets.end(), order_streams_.begin(), order_streams_.end());
                   }
                 },
                 [&](const PositionMessage&) {
                   std::lock_guard lock(reg_mutex_);
                   // Collector and streams both get position reports, unlike open orders: a fetch
                   // while a stream is open shows the whole list on the stream again.
                   target = positions_;
                   targets = position_streams_;
                 },
                 [&](const PositionEnd&) {
                   std::lock_guard lock(reg_mutex_);
                   target = positions_;
                   targets = position_streams_;
                 },
                 [&](const AccountSummaryRow& m) { by_request(m.req_id); },
                 [&](const AccountSummaryEnd& m) { by_request(m.req_id); },
                 [&](const PnlMessage& m) { by_request(m.req_id); },
                 [&](const OrderStatusMessage& m) { order_related(m.order_id, m.client_id, true); },
                 [&](const OpenOrderMessage& m) { order_related(m.order_id, m.client_id, true); },
                 [&](const OpenOrderEnd&) {
                   std::lock_guard lock(reg_mutex_);
                   // The marker is for the snapshot alone; when none is being collected it goes
                   // nowhere.
                   target = open_orders_;
                 },
                 [&](const ExecutionMessage& m) {
                   // With -1 the execution was not asked for by a request and belongs to the order
                   // streams; otherwise it answers that request.
                   if (m.req_id != -1) return by_request(m.req_id);
                   std::lock_guard lock(reg_mutex_);
                   targets = order_streams_;
                 },
                 [&](const CommissionReport&) {
                   std::lock_guard lock(reg_mutex_);
                   targets = order_streams_;
                 },
                 [&](const SymbolSamples& m) { by_request(m.req_id); },
                 [&](const ContractDetailsMessage& m) { by_request(m.req_id); },
                 [&](const ContractDetailsEnd& m) { by_request(m.req_id); },
                 [&](const TickPrice& m) { by_request(m.req_id); },
                 [&](const TickSize& m) { by_request(m.req_id); },
                 [&](const MarketDataType& m) { by_request(m.req_id); },
                 [&](const CurrentTime&) {
                   std::lock_guard lock(reg_mutex_);
                   targets = order_streams_;
                 },
             },
             message);

  if (target) targets.push_back(std::move(target));
  if (targets.empty()) return;
  // Every receiver but the last gets a copy and the last takes the original: three receivers cost
  // two copies and one move.
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) targets[i]->push(message);
  targets.back()->push(std::move(message));
}

void Connection::close(const std::string& reason) {
  // The exchange lets just one caller through, so the first reason stands and later calls do
  // nothing. closed_ is set before reg_mutex_ is taken: a registration either got in earlier and
  // is collected below, or sees the flag and gets a closed queue.
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<MessageQueue>> all;
  {
    std::lock_guard lock(reg_mutex_);
    close_reason_ = reason;
    for (auto& [id, q] : requests_) all.push_back(q);
    for (auto& [id, q] : order_watches_) all.push_back(q);
    all.insert(all.end(), order_streams_.begin(), order_streams_.end());
    all.insert(all.end(), position_streams_.begin(), position_streams_.end());
    all.insert(all.end(), accounts_watches_.begin(), accounts_watches_.end());
    if (positions_) all.push_back(positions_);
    if (open_orders_) all.push_back(open_orders_);
    all.insert(all.end(), sinks_.begin(), sinks_.end());
  }
  // Closed outside the lock. A sink shared by requests is in the list once for each of them and
  // once more from sinks_, so its close() is called repeatedly.
  for (auto& q : all) q->close(reason);
  // Whatever still waits for its turn can never leave now.
  if (pacer_) pacer_->shut_down(outbound_closed_text);
  {
    std::lock_guard lock(hs_mutex_);
    // Wakes an open() that is still waiting, with this reason; a finished handshake or an earlier
    // error is left as it is.
    if (!hs_error_ && !hs_next_id_) hs_error_ = reason;
  }
  hs_ready_.notify_all();
  // Socket, timer and resolver belong to the reader thread, so their teardown is posted there.
  // write_queue_ is left alone, since a write in flight may still refer to its front frame; that
  // write's handler clears it.
  asio::post(ioc_, [this] {
    error_code ignored;
    burst_timer_.cancel();
    held_trading_.clear();
    held_other_.clear();
    resolver_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    work_.reset();
  });
}

void Connection::join() {
  // Skipped on the reader thread itself, since a thread cannot wait for its own end.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Connection::LinkState Connection::link_state() const {
  std::lock_guard lock(reg_mutex_);
  return link_state_;
}

std::string Connection::close_reason() const {
  std::lock_guard lock(reg_mutex_);
  return close_reason_;
}

// Callers must hold reg_mutex_: close_reason_ is read directly because close_reason() would lock
// that mutex again. The reason can still be empty when closed_ is set but close() has not yet
// taken the lock, hence the fallback text.
std::shared_ptr<MessageQueue> Connection::closed_queue() const {
  auto q = std::make_shared<MessageQueue>();
  q->close(close_reason_.empty() ? std::string("connection closed") : close_reason_);
  return q;
}

std::shared_ptr<MessageQueue> Connection::add_sink() {
  std::lock_guard lock(reg_mutex_);
  if (closed_.load()) return closed_queue();
  // Listed on its own so that close() reaches the sink even when no request is using it.
  sinks_.push_back(std::make_shared<MessageQueue>());
  return sinks_.back();
}

std::shared_ptr<MessageQueue> Connection::add_request(std::int32_t req_id, std::shared_ptr<MessageQueue> shared) {
  std::lock_guard lock(reg_mutex_);
  if (closed_.load()) return closed_queue();
  auto q = shared ? std::move(shared) : std::make_shared<MessageQueue>();
  // Replaces any queue already under this id, which then gets no more messages.
  requests_[req_id] = q;
  return q;
}

void Connection::remove_request(std::int32_t req_id) {
  std::lock_guard lock(reg_mutex_);
  // Removing an id that is not there does nothing, so a clean-up after a closed connection needs
  // no check.
  requests_.erase(req_id);
}

std::shared_ptr<MessageQueue> Connection::add_order_watch(std::int32_t order_id) {
  std::lock_guard lock(reg_mutex_);
  if (closed_.load()) return closed_queue();
  auto q = std::make_shared<MessageQueue>();
  // Several watches may stand under one id, for example a placement and a cancel of the same
  // order, and each gets its own copy of the messages.
  order_watches_.emplace(order_id, q);
  return q;
}

void Connection::remove_order_watch(std::int32_t order_id, const std::shared_ptr<MessageQueue>& queue) {
  std::lock_guard lock(reg_mutex_);
  auto [first, last] = order_watches_.equal_range(order_id);
  for (auto it = first; it != last; ++it) {
    // Compared by queue, not by id alone, so another caller's watch on the same order stays.
    // Returning at once matters, as the erased iterator must not be advanced.
    if (it->second == queue) {
      order_watches_.erase(it);
      return;
    }
  }
}

// Common to the position streams, order streams and accounts watches. The closed check and the
// insertion share one lock, so no queue can be added after close() has gathered its list and then
// stay open for good.
std::shared_ptr<MessageQueue> Connection::add_listener(std::vector<std::shared_ptr<MessageQueue>>& listeners) {
  std::lock_guard lock(reg_mutex_);
  if (closed_.load()) return closed_queue();
  listeners.push_back(std::make_shared<MessageQueue>());
  return listeners.back();
}

bool Connection::remove_listener(std::vector<std::shared_ptr<MessageQueue>>& listeners,
                                 const std::shared_ptr<MessageQueue>& queue) {
  std::lock_guard lock(reg_mutex_);
  std::erase(listeners, queue);
  // Decided under the same lock as the removal, so of two threads dropping the last two streams
  // only the later one sees an empty list. A queue that was never listed, such as a closed one,
  // changes nothing.
  return listeners.empty();
}

std::shared_ptr<MessageQueue> Connection::add_position_stream() { return add_listener(position_streams_); }

bool Connection::remove_position_stream(const std::shared_ptr<MessageQueue>& queue) {
  return remove_listener(position_streams_, queue);
}

bool Connection::has_position_streams() const {
  std::lock_guard lock(reg_mutex_);
  return !position_streams_.empty();
}

std::shared_ptr<MessageQueue> Connection::add_order_stream() { return add_listener(order_streams_); }

void Connection::remove_order_stream(const std::shared_ptr<MessageQueue>& queue) {
  remove_listener(order_streams_, queue);
}

std::shared_ptr<MessageQueue> Connection::add_accounts_watch() { return add_listener(accounts_watches_); }

void Connection::remove_accounts_watch(const std::shared_ptr<MessageQueue>& queue) {
  remove_listener(accounts_watches_, queue);
}

std::shared_ptr<MessageQueue> Connection::set_positions_collector() {
  std::lock_guard lock(reg_mutex_);
  if (closed_.load()) return closed_queue();
  // One slot, overwritten by each call; callers must not let two fetches overlap, which TwsClient
  // ensures with its mutex.
  positions_ = std::make_shared<MessageQueue>();
  return positions_;
}

void Connection::clear_positions_collector() {
  std::lock_guard lock(reg_mutex_);
  positions_.reset();
}

std::shared_ptr<MessageQueue> Connection::set_open_orders_collector() {
  std::lock_guard lock(reg_mutex_);
  if (closed_.load()) return closed_queue();
  open_orders_ = std::make_shared<MessageQueue>();
  return open_orders_;
}

void Connection::clear_open_orders_collector() {
  std::lock_guard lock(reg_mutex_);
  // From here on open-order and status messages go to the order streams again.
  open_orders_.reset();
}

}  // namespace ostrevan::ibkr::tws
