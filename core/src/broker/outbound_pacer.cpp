/*
 * Books a time in `sent_` for each request that leaves, and lets the next one go only while those
 * times leave room. A request that cannot go at once sits in a lane until `run` or `release_due`
 * picks it. `mutex_` guards the queue; a change is recorded under it by `note_change_locked` and
 * handed to the observer by `publish`, which takes `observer_mutex_` first and `mutex_` inside it,
 * so it must not be called with `mutex_` held. The scope classes reach `submit` through
 * thread-local variables.
 */
#include "broker/outbound_pacer.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>

namespace ostrevan {

namespace {
// Each scope saves the value it finds and puts it back as it ends, so scopes must end on the
// thread that made them, in reverse order.
thread_local const OutboundCheckScope* innermost_check = nullptr;
thread_local bool urgent_thread = false;
thread_local const OutboundTurnScope* innermost_turn = nullptr;
}  // namespace

OutboundUrgentScope::OutboundUrgentScope() : outer_(urgent_thread) { urgent_thread = true; }

OutboundUrgentScope::~OutboundUrgentScope() { urgent_thread = outer_; }

bool OutboundUrgentScope::active() { return urgent_thread; }

OutboundTurnScope::OutboundTurnScope(std::shared_ptr<OutboundPacer> pacer, std::shared_ptr<OutboundTurn> turn)
    : pacer_(std::move(pacer)), turn_(std::move(turn)), outer_(innermost_turn) {
  innermost_turn = this;
}

OutboundTurnScope::~OutboundTurnScope() {
  innermost_turn = outer_;
  // Once the order was submitted the turn is spent, and this changes nothing.
  if (pacer_ && turn_) pacer_->give_back(*turn_);
}

const OutboundTurnScope* OutboundTurnScope::current() { return innermost_turn; }

OutboundCheckScope::OutboundCheckScope(OutboundCheck check) : check_(std::move(check)), outer_(innermost_check) {
  innermost_check = this;
}

OutboundCheckScope::~OutboundCheckScope() { innermost_check = outer_; }

const OutboundCheck* OutboundCheckScope::current() {
  // An inner scope with an empty check yields null, and so hides the check of an outer scope.
  return innermost_check != nullptr && innermost_check->check_ ? &innermost_check->check_ : nullptr;
}

PaceRule pace_rule_for_rate(double requests_per_second) {
  using namespace std::chrono;
  // The negated comparison catches NaN as well; zero, negative, NaN and infinite rates all become
  // one request per second.
  if (!(requests_per_second > 0) || !std::isfinite(requests_per_second)) return {1, seconds(1), 0};
  if (requests_per_second >= 1) {
    return {static_cast<std::size_t>(std::floor(std::min(requests_per_second, 1e6))), seconds(1), 0};
  }
  // A rate of 0.5 gives one request per 2 s.
  return {1, duration_cast<nanoseconds>(duration<double>(1.0 / requests_per_second)), 0};
}

// A limit of 0 becomes 1, since `burst_window` divides by it. A burst of 0 or above the limit
// becomes the limit, which makes the short window equal to the full one.
OutboundPacer::OutboundPacer(PaceRule rule)
    : rule_(rule.limit == 0 ? PaceRule{1, rule.window, rule.burst} : rule),
      burst_(rule_.burst == 0 || rule_.burst > rule_.limit ? rule_.limit : rule_.burst) {}

OutboundPacer::~OutboundPacer() {
  // Whoever watches the queue may be gone before its owner lets go of the pacer: no call-backs from here on.
  {
    std::lock_guard obs(observer_mutex_);
    observer_ = nullptr;
  }
  shut_down();
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so `run` cannot miss it between testing the flag and starting to wait.
    stop_thread_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::chrono::nanoseconds OutboundPacer::burst_window() const {
  // Multiplies before the integer division to keep precision: limit 50, burst 10 and a window of 1
  // s give 200 ms.
  return rule_.window * static_cast<std::int64_t>(burst_) / static_cast<std::int64_t>(rule_.limit);
}

// Drops expired times as it tests; a release at t stops counting at exactly t + `window`.
bool OutboundPacer::room_locked(TimePoint now) {
  while (!sent_.empty() && sent_.front() + rule_.window <= now) sent_.pop_front();
  if (sent_.size() >= rule_.limit) return false;
  // The `burst_`-th latest release must have left the short window too.
  return sent_.size() < burst_ || sent_[sent_.size() - burst_] + burst_window() <= now;
}

std::optional<OutboundPacer::TimePoint> OutboundPacer::next_due_locked(TimePoint now) {
  if (count_locked() == 0) return std::nullopt;
  if (room_locked(now)) return now;
  // `room_locked` has just pruned `sent_`, and both limits must be met, hence the later time. With
  // limit 4, burst 2 and 1 s, releases at 0 and 100 ms make the next one due at 500 ms.
  TimePoint due = now;
  if (sent_.size() >= rule_.limit) due = sent_.front() + rule_.window;
  if (sent_.size() >= burst_) due = std::max(due, sent_[sent_.size() - burst_] + burst_window());
  return due;
}

std::size_t OutboundPacer::count_locked() const {
  std::size_t n = 0;
  for (const auto& lane : lanes_) n += lane.size();
  return n;
}

std::optional<std::pair<std::size_t, std::size_t>> OutboundPacer::oldest_order_locked() const {
  std::optional<std::pair<std::size_t, std::size_t>> at;
  std::uint64_t lowest = 0;
  for (std::size_t l = 0; l < std::size(lanes_); ++l) {
    for (std::size_t i = 0; i < lanes_[l].size(); ++i) {
      const std::uint64_t n = lanes_[l][i].order_number;
      if (n != 0 && (!at || n < lowest)) {
        at = std::pair(l, i);
        lowest = n;
      }
      if (n != 0) break;  // within a lane the first numbered one is its oldest
    }
  }
  return at;
}

void OutboundPacer::release_one_locked(TimePoint now) {
  // The first request in the order of the lanes that may go: an order only once every order submitted before
  // it has gone; whatever is not an order is never held back by one.
  const auto oldest = oldest_order_locked();
  std::deque<Request>* lane = nullptr;
  std::size_t index = 0;
  for (std::size_t l = 0; l < std::size(lanes_) && lane == nullptr; ++l) {
    for (std::size_t i = 0; i < lanes_[l].size(); ++i) {
      // With order 7 in the urgent lane and order 5 in the trading lane, 7 is passed over and 5
      // leaves first. Something must be waiting when this runs; the scan then finds either an
      // unnumbered request or the oldest order.
      if (lanes_[l][i].order_number == 0 || (oldest && oldest->first == l && oldest->second == i)) {
        lane = &lanes_[l];
        index = i;
        break;
      }
    }
  }
  Request r = std::move((*lane)[index]);
  lane->erase(lane->begin() + static_cast<std::ptrdiff_t>(index));
  if (r.order_number != 0) --numbered_waiting_;
  if (r.check) {
    // What held when the order was queued may not hold now: a refused order leaves nothing on the wire.
    if (auto refused = r.check()) {
      if (r.fail) r.fail(*refused);
      // `sent_` is untouched, so a refusal uses no slot and the caller's loop can release the next
      // request at the same `now`.
      return;
    }
  }
  release_now_locked(r, now);
}

void OutboundPacer::release_now_locked(Request& request, TimePoint now) {
  sent_.push_back(now);
  // The turn keeps the very time booked in `sent_`, by which `free_slot_locked` finds the entry
  // again.
  if (request.turn) request.turn->granted_at_ = now;
  if (request.release) request.release();
}

bool OutboundPacer::release_or_queue_locked(Request& request, TimePoint now) {
  // Room alone is not enough: a newcomer would overtake the requests that already wait.
  if (count_locked() == 0 && room_locked(now)) {
    release_now_locked(request, now);
    return false;
  }
  if (request.order_number != 0) ++numbered_waiting_;
  lanes_[static_cast<std::size_t>(request.lane)].push_back(std::move(request));
  note_change_locked();
  return true;
}

void OutboundPacer::free_slot_locked(OutboundTurn& turn) {
  if (turn.spent_) return;
  turn.spent_ = true;
  if (!turn.granted_at_) return;
  // Gone already when the window has slid past it; equal times are interchangeable.
  const auto it = std::find(sent_.begin(), sent_.end(), *turn.granted_at_);
  if (it != sent_.end()) sent_.erase(it);
}

void OutboundPacer::give_back(OutboundTurn& turn) {
  {
    std::lock_guard lock(mutex_);
    if (turn.spent_) return;
    free_slot_locked(turn);
  }
  // The freed slot may make the next release due earlier than the time `run` is waiting for.
  wake_.notify_all();
}

void OutboundPacer::note_change_locked() {
  OutboundQueueView v;
  v.queued = count_locked();
  for (const auto& lane : lanes_) {
    for (const auto& r : lane) {
      if (r.order) v.orders.push_back(*r.order);
    }
  }
  // Replaces a view not yet published, so the observer may skip intermediate states but gets the
  // latest.
  pending_view_ = std::move(v);
  pending_version_ = ++version_;
}

void OutboundPacer::publish() {
  // Held through the callback so that views arrive in order. If two threads record versions 5 and
  // 6 before either publishes, the first delivers 6 and the second finds nothing pending.
  std::lock_guard obs(observer_mutex_);
  OutboundQueueView v;
  {
    std::lock_guard lock(mutex_);
    if (!pending_view_ || pending_version_ <= published_version_) return;
    v = std::move(*pending_view_);
    pending_view_.reset();
    published_version_ = pending_version_;
  }
  if (observer_) observer_(v);
}

std::string OutboundPacer::submit(Request request, TimePoint now) {
  std::string id;
  {
    std::unique_lock lock(mutex_);
    if (shut_text_) {
      const std::string text = *shut_text_;
      if (request.fail) request.fail(text);
      return id;
    }
    if (request.order && !request.check) {
      if (const OutboundCheck* check = OutboundCheckScope::current()) request.check = *check;
    }
    // Drawn under the lock that also queues the request, so numbers rise within each lane, as
    // `oldest_order_locked` needs.
    if (request.order) request.order_number = next_order_number_++;
    const OutboundTurnScope* scope = OutboundTurnScope::current();
    OutboundTurn* turn = scope != nullptr && scope->pacer_.get() == this ? scope->turn_.get() : nullptr;
    if (turn != nullptr && request.order && !turn->spent_) {
      // The order whose turn has come: it leaves in its turn's slot, before everything but the rest of an
      // operation under way. The slot is taken afresh now, so the window counts the order when it really
      // leaves, however long the work before it took.
      free_slot_locked(*turn);
      request.order->id = turn->id_;
      id = turn->id_;
      request.lane = OutboundLane::continuation;
      const auto& ahead = lanes_[static_cast<std::size_t>(OutboundLane::continuation)];
      // Other requests may be waiting, but no numbered order may be overtaken. With limit 2 and
      // slots at 0 and 300 ms, the first turn's order submitted at 400 ms frees 0 and books 400;
      // with burst 1 it must wait until 800 ms.
      if (ahead.empty() && numbered_waiting_ == 0 && room_locked(now)) {
        release_now_locked(request, now);
        return id;
      }
      ++numbered_waiting_;
      lanes_[static_cast<std::size_t>(request.lane)].push_back(std::move(request));
      note_change_locked();
    } else {
      if (turn != nullptr) {
        request.lane = OutboundLane::continuation;
      } else if (OutboundUrgentScope::active() &&
                 (request.lane == OutboundLane::trading || request.lane == OutboundLane::other)) {
        request.lane = OutboundLane::urgent;
      }
      if (request.order) {
        request.order->id = "q" + std::to_string(next_order_id_++);
        id = request.order->id;
      }
      if (!release_or_queue_locked(request, now)) return id;
    }
  }
  // Reached only when the request was queued; the thread may be sleeping without a deadline.
  wake_.notify_all();
  publish();
  return id;
}

std::string OutboundPacer::take_turn(Request request, const std::shared_ptr<OutboundTurn>& turn, TimePoint now) {
  std::string id;
  {
    std::unique_lock lock(mutex_);
    if (shut_text_) {
      const std::string text = *shut_text_;
      if (request.fail) request.fail(text);
      return id;
    }
    // No order number is drawn here: the real order gets one in `submit`, so a turn still waiting
    // holds back no other order.
    if (!request.order) request.order.emplace();
    id = "q" + std::to_string(next_order_id_++);
    request.order->id = id;
    turn->id_ = id;
    request.turn = turn;
    if (!release_or_queue_locked(request, now)) return id;
  }
  wake_.notify_all();
  publish();
  return id;
}

std::optional<OutboundPacer::TimePoint> OutboundPacer::release_due(TimePoint now) {
  std::optional<TimePoint> next;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // The room is tested again after each pass, because a release uses a slot and a refused order
    // does not.
    while (count_locked() > 0 && room_locked(now)) {
      release_one_locked(now);
      changed = true;
    }
    if (changed) note_change_locked();
    next = next_due_locked(now);
  }
  if (changed) publish();
  return next;
}

bool OutboundPacer::cancel(const std::string& order_id) {
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto& lane : lanes_) {
      auto it =
          std::find_if(lane.begin(), lane.end(), [&](const Request& r) { return r.order && r.order->id == order_id; });
      if (it == lane.end()) continue;
      Request r = std::move(*it);
      lane.erase(it);
      if (r.order_number != 0) --numbered_waiting_;
      if (r.fail) r.fail(outbound_cancelled_text);
      found = true;
      break;
    }
    if (!found) return false;
    // The thread needs no wake-up: the due time depends on `sent_`, not on which request waits,
    // and `run` looks again when it wakes.
    note_change_locked();
  }
  publish();
  return true;
}

void OutboundPacer::shut_down(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    // The first text stays; a later call with another text has no effect.
    if (shut_text_) return;
    shut_text_ = text;
    const bool had = count_locked() > 0;
    numbered_waiting_ = 0;
    for (auto& lane : lanes_) {
      while (!lane.empty()) {
        Request r = std::move(lane.front());
        lane.pop_front();
        if (r.fail) r.fail(text);
      }
    }
    if (had) note_change_locked();
  }
  wake_.notify_all();
  publish();
}

std::optional<std::string> OutboundPacer::shut_text() const {
  std::lock_guard lock(mutex_);
  return shut_text_;
}

OutboundQueueView OutboundPacer::view() const {
  std::lock_guard lock(mutex_);
  OutboundQueueView v;
  v.queued = count_locked();
  for (const auto& lane : lanes_) {
    for (const auto& r : lane) {
      if (r.order) v.orders.push_back(*r.order);
    }
  }
  return v;
}

void OutboundPacer::set_observer(std::function<void(const OutboundQueueView&)> observer) {
  std::lock_guard obs(observer_mutex_);
  observer_ = std::move(observer);
  // Taken with `observer_mutex_` held, so no other view reaches the new observer before this one.
  OutboundQueueView v = view();
  if (observer_ && v.queued > 0) observer_(v);
}

void OutboundPacer::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void OutboundPacer::run() {
  std::unique_lock lock(mutex_);
  while (!stop_thread_) {
    const auto now = Clock::now();
    bool changed = false;
    while (count_locked() > 0 && room_locked(now)) {
      release_one_locked(now);
      changed = true;
    }
    if (changed) {
      note_change_locked();
      lock.unlock();
      publish();
      lock.lock();
      // The lock was released for `publish`, so the stop flag, the queue and the clock must be
      // read again before waiting.
      continue;
    }
    const auto next = next_due_locked(now);
    if (!next) {
      wake_.wait(lock);
    } else {
      // An early or spurious wake-up is harmless, since the loop works out everything afresh.
      wake_.wait_until(lock, *next);
    }
  }
}

std::optional<std::string> OutboundPacer::wait_turn(OutboundLane lane, std::optional<QueuedOrder> order) {
  // Shared because `std::function` needs copyable callables and a promise can only be moved. A
  // request is either released or failed, so the promise is set once; `get` blocks until then,
  // which for a queued request takes `start` or calls to `release_due`.
  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  auto done = outcome->get_future();
  Request r;
  r.lane = lane;
  r.order = std::move(order);
  r.release = [outcome] { outcome->set_value(std::nullopt); };
  r.fail = [outcome](const std::string& text) { outcome->set_value(text); };
  submit(std::move(r));
  return done.get();
}

}  // namespace ostrevan
