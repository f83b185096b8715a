#pragma once
// Messages for one waiting request or subscription, handed from the reader thread to its consumer.
//
// The reader thread pushes; one consumer thread takes. When the connection closes (or the request ends)
// the queue is closed with a reason: messages already queued can still be taken, then every take returns
// nothing at once, so no consumer waits on a dead connection.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ibkr/tws/messages.hpp"

namespace ostrevan::ibkr::tws {

class MessageQueue {
 public:
  void push(Incoming message);
  // First reason wins; later closes are ignored.
  void close(std::string reason);

  std::optional<Incoming> pop();
  std::optional<Incoming> try_pop();
  std::optional<Incoming> pop_for(std::chrono::milliseconds timeout);

  bool closed() const;
  std::string reason() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Incoming> queue_;
  bool closed_ = false;
  std::string reason_;
};

// A consumer's handle on a queue. Dropping it stops the subscription: it is unregistered and, while the
// connection is up, the matching cancel is sent. Belongs to one thread at a time.
class Subscription {
 public:
  Subscription(std::shared_ptr<MessageQueue> queue, std::function<void()> on_drop)
      : queue_(std::move(queue)), on_drop_(std::move(on_drop)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    if (on_drop_) on_drop_();
  }

  // Blocks until the next message; nothing once the subscription has ended.
  std::optional<Incoming> next() { return queue_->pop(); }
  // Takes a message only if one is queued now.
  std::optional<Incoming> try_next() { return queue_->try_pop(); }
  std::optional<Incoming> next_for(std::chrono::milliseconds timeout) { return queue_->pop_for(timeout); }
  // True once the connection closed or the request ended; end_reason() says why.
  bool ended() const { return queue_->closed(); }
  std::string end_reason() const { return queue_->reason(); }

 private:
  std::shared_ptr<MessageQueue> queue_;
  std::function<void()> on_drop_;
};

}  // namespace ostrevan::ibkr::tws
