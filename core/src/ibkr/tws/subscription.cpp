/*
 * Hands messages between threads under one mutex and one condition variable: a push or close
 * changes the state under the lock and signals after releasing it, and a blocked take wakes when a
 * message is queued or the queue is closed.
 */
#include "ibkr/tws/subscription.hpp"

namespace ostrevan::ibkr::tws {

void MessageQueue::push(Incoming message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
}

void MessageQueue::close(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    reason_ = std::move(reason);
  }
  ready_.notify_all();
}

std::optional<Incoming> MessageQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
  // The wait ends only on a message or a close, so an empty queue here means closed; testing the
  // queue first lets leftover messages drain.
  if (queue_.empty()) return std::nullopt;
  Incoming m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<Incoming> MessageQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Incoming m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<Incoming> MessageQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  // Nothing comes back on a timeout as well as after a close; closed() tells the two apart.
  if (queue_.empty()) return std::nullopt;
  Incoming m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

bool MessageQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string MessageQueue::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace ostrevan::ibkr::tws
