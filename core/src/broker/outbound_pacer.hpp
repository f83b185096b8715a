#pragma once
// OutboundPacer: keeps a connection's outgoing requests under the broker's rate, queueing the excess.
//
// The rule is a sliding window: at most `limit` requests leave in any span of `window` (1 s for a rate in
// requests per second). A token bucket of the same rate would let a full bucket go out and then refill
// within the same second, so a burst could put nearly twice the rate into one second, which is exactly what
// a broker that counts messages per second punishes; the window never does.
//
// Requests wait in FIFO lanes: the urgent lane (cancels and closes) leaves before the trading lane (new
// orders), and both before the other lane (market data, account requests), so a cancel or a close never
// waits behind a burst of orders or quote subscriptions; the continuation lane goes before all. Within a
// lane the order of submission is kept. A cancel may overtake a new order that waits: the order it cancels
// has left already, since only a broker that has the order can name it. Orders themselves (requests that
// carry one, other than those taken ahead with take_turn, which carry nothing yet) leave in the order they
// were submitted, whatever their lanes: a broker may number them as they are handed over (TWS refuses an
// order id below one it has already seen). So a close goes before the orders that wait for their turn, and
// after an order already numbered. A waiting request that carries an order can be cancelled by the order's
// queue id.
//
// An order need not hold a thread while it waits: take_turn() queues it on its own, and hands it to a thread
// only once its turn has come (see OutboundTurnScope).
//
// Every member may be called from any thread. The callbacks of a request (`release`, `fail`) run with the
// pacer's lock held, in the order the requests leave: they must be quick (post a frame, set a promise) and
// must not call the pacer. The observer runs without the lock; it is told every change of the waiting
// count or of the waiting orders, the latest change last.
//
// Time is passed in (`now`) by the members tests drive with a fake clock; `start` runs a thread that calls
// `release_due` with the steady clock whenever a waiting request's turn comes. Without `start` nothing runs
// by itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/order_ticket.hpp"

namespace ostrevan {

// What a request that never left is told.
inline constexpr const char* outbound_closed_text =
    "Not sent: the connection closed while the request waited in the outbound queue";
inline constexpr const char* outbound_cancelled_text = "Order cancelled before it was sent";

// An order waiting in the queue, as the page lists it (its symbol, side, quantity and price). `id` is given
// by the pacer.
struct QueuedOrder {
  std::string id;
  OrderTicket order;
  bool operator==(const QueuedOrder&) const = default;
};

struct OutboundQueueView {
  std::size_t queued = 0;           // every waiting request
  std::vector<QueuedOrder> orders;  // the waiting orders, in the order they will leave
  bool operator==(const OutboundQueueView&) const = default;
};

// A check made again as a waiting order leaves the queue: a text refuses the order there (its request fails
// with that text and nothing is sent); nothing lets it go. It runs with the pacer's lock held: it must be
// quick and must not call the pacer.
using OutboundCheck = std::function<std::optional<std::string>()>;

// While one lives, every order submitted from its thread carries `check` (unless its request brings one):
// the caller of a broker operation states what must still hold when the order leaves, without the
// operation's interface knowing of it. Scopes nest; the innermost one counts.
class OutboundCheckScope {
 public:
  explicit OutboundCheckScope(OutboundCheck check);
  ~OutboundCheckScope();
  OutboundCheckScope(const OutboundCheckScope&) = delete;
  OutboundCheckScope& operator=(const OutboundCheckScope&) = delete;

  // The check of the innermost scope alive on the calling thread (empty when none).
  static const OutboundCheck* current();

 private:
  OutboundCheck check_;
  const OutboundCheckScope* outer_;
};

// In the order of service. `continuation`: the next request of an operation already under way (an order's
// submission after its pre-check), so a half-sent operation is finished before the next one starts.
// `urgent`: cancels and closes (see OutboundUrgentScope).
enum class OutboundLane { continuation, urgent, trading, other };

// While one lives, the requests its thread submits in the trading or the other lane wait in the urgent lane
// instead: the thread is carrying out a cancel or a close, which goes before every new order and look-up.
class OutboundUrgentScope {
 public:
  OutboundUrgentScope();
  ~OutboundUrgentScope();
  OutboundUrgentScope(const OutboundUrgentScope&) = delete;
  OutboundUrgentScope& operator=(const OutboundUrgentScope&) = delete;

  static bool active();

 private:
  bool outer_;
};

class OutboundPacer;

// An order's place in the queue taken ahead of the work that sends it (OutboundPacer::take_turn). Made by the
// caller, filled in by the pacer.
class OutboundTurn {
 public:
  // The queue id the order is listed under (set by take_turn).
  const std::string& id() const noexcept { return id_; }

 private:
  friend class OutboundPacer;
  std::string id_;
  std::optional<std::chrono::steady_clock::time_point> granted_at_;  // its slot in the window, once its turn came
  bool spent_ = false;  // the order has been submitted, or the slot given back
};

// While one lives, the first order its thread submits to `pacer` is the order of `turn`: it leaves at once in
// the slot its turn holds (or, when that slot can no longer be used, before everything but the rest of an
// operation under way), under the turn's queue id; every other request of the thread goes in the continuation
// lane, as part of an operation whose turn has come. A scope whose order was never submitted (the shell
// refused it) gives the slot back as it ends. Scopes do not nest.
class OutboundTurnScope {
 public:
  OutboundTurnScope(std::shared_ptr<OutboundPacer> pacer, std::shared_ptr<OutboundTurn> turn);
  ~OutboundTurnScope();
  OutboundTurnScope(const OutboundTurnScope&) = delete;
  OutboundTurnScope& operator=(const OutboundTurnScope&) = delete;

 private:
  friend class OutboundPacer;
  static const OutboundTurnScope* current();
  std::shared_ptr<OutboundPacer> pacer_;
  std::shared_ptr<OutboundTurn> turn_;
  const OutboundTurnScope* outer_;
};

// At most `limit` requests in any span of `window`, and at most `burst` (0 = `limit`) in any span of
// window × burst / limit: a broker that measures when it gets round to reading a message, not when the
// message arrived, sees a full window leave at once and the next one merge into one second; a smaller burst
// spreads each window out.
struct PaceRule {
  std::size_t limit = 1;
  std::chrono::nanoseconds window{std::chrono::seconds(1)};
  std::size_t burst = 0;
};
// The rule for a rate in requests per second. A rate of 1 or more allows its whole part per second (2.5/s ->
// 2 in any second, never 3); a rate below 1 allows one per 1/rate seconds.
PaceRule pace_rule_for_rate(double requests_per_second);

class OutboundPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Request {
    OutboundLane lane = OutboundLane::other;
    // Set for an order: listed in the view and cancellable. Its `id` is overwritten by the pacer.
    std::optional<QueuedOrder> order;
    std::function<void()> release;                 // the request leaves now
    std::function<void(const std::string&)> fail;  // it never will (cancelled, shut down); may be empty
    // Asked when an order that waited leaves (one that leaves at once was just checked by its caller).
    // Taken from the submitting thread's OutboundCheckScope when empty.
    OutboundCheck check;
    // Set by take_turn: the turn whose slot this request takes when it is released.
    std::shared_ptr<OutboundTurn> turn;
    // Set by the pacer for an order it must keep in the order of submission (1, 2, ...; 0: none).
    std::uint64_t order_number = 0;
  };

  explicit OutboundPacer(PaceRule rule);
  ~OutboundPacer();  // shuts down (failing every waiter) and joins the thread
  OutboundPacer(const OutboundPacer&) = delete;
  OutboundPacer& operator=(const OutboundPacer&) = delete;

  const PaceRule& rule() const noexcept { return rule_; }

  // Releases the request at once when nothing waits and the window has room; queues it otherwise. After
  // shut_down it fails at once with the shutdown text. Returns the queue id of an order (empty otherwise).
  // The submitting thread's scopes may change the lane (OutboundUrgentScope, OutboundTurnScope).
  std::string submit(Request request, TimePoint now);
  std::string submit(Request request) { return submit(std::move(request), Clock::now()); }

  // Queues an order (`request.order` must be set) for which no thread waits: `release` runs when its turn
  // comes (with the pacer's lock held: it must only hand the order to the work that sends it, which then
  // submits it inside an OutboundTurnScope of `turn`), `fail` when it never will (cancelled, shut down). Until
  // then it is listed and cancellable like any waiting order. Returns its queue id.
  std::string take_turn(Request request, const std::shared_ptr<OutboundTurn>& turn, TimePoint now);
  std::string take_turn(Request request, const std::shared_ptr<OutboundTurn>& turn) {
    return take_turn(std::move(request), turn, Clock::now());
  }

  // Releases every waiting request whose turn has come at `now`, in the order of the lanes. Returns when the
  // next one may leave (nothing when none waits).
  std::optional<TimePoint> release_due(TimePoint now);

  // Fails the waiting order with outbound_cancelled_text and removes it. False when no waiting order has
  // this id (it left already, or never was).
  bool cancel(const std::string& order_id);

  // Fails every waiting request with `text`; later submits fail at once with it. Idempotent.
  void shut_down(const std::string& text = outbound_closed_text);
  // The text of shut_down once it was called.
  std::optional<std::string> shut_text() const;

  OutboundQueueView view() const;

  // Replaces the observer; it is called at once with the current view when requests wait.
  void set_observer(std::function<void(const OutboundQueueView&)> observer);

  // Starts the thread that releases waiting requests on the steady clock. Call once.
  void start();

  // Blocking helper for callers that wait for their turn: submits and waits until the request leaves
  // (nothing) or fails (the text). Never call it from the pacer's callbacks.
  std::optional<std::string> wait_turn(OutboundLane lane, std::optional<QueuedOrder> order = std::nullopt);

 private:
  friend class OutboundTurnScope;
  // Releases `request` at once when nothing waits and the window has room, else queues it in its lane; true
  // when it was queued.
  bool release_or_queue_locked(Request& request, TimePoint now);
  void release_now_locked(Request& request, TimePoint now);
  // The turn's slot is no longer held for it (its order came, or will not come).
  void free_slot_locked(OutboundTurn& turn);
  // The scope of `turn` ended without its order.
  void give_back(OutboundTurn& turn);
  std::chrono::nanoseconds burst_window() const;
  bool room_locked(TimePoint now);
  std::optional<TimePoint> next_due_locked(TimePoint now);
  void release_one_locked(TimePoint now);
  std::size_t count_locked() const;
  // The waiting order with the lowest order number (submitted first), if any.
  std::optional<std::pair<std::size_t, std::size_t>> oldest_order_locked() const;
  // Takes the view when the count or the orders changed; publish() hands it to the observer outside the lock.
  void note_change_locked();
  void publish();
  void run();

  const PaceRule rule_;
  const std::size_t burst_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TimePoint> sent_;    // release times inside the current window, oldest first
  std::deque<Request> lanes_[4];  // by OutboundLane
  std::uint64_t next_order_id_ = 1;
  std::uint64_t next_order_number_ = 1;
  std::size_t numbered_waiting_ = 0;  // waiting requests with an order number
  std::optional<std::string> shut_text_;
  bool stop_thread_ = false;
  std::thread thread_;

  std::uint64_t version_ = 0;  // of the waiting set, under mutex_
  std::optional<OutboundQueueView> pending_view_;
  std::uint64_t pending_version_ = 0;

  std::mutex observer_mutex_;  // held while the observer runs; taken without mutex_
  std::function<void(const OutboundQueueView&)> observer_;
  std::uint64_t published_version_ = 0;
};

}  // namespace ostrevan
