#pragma once
// One slot of the shell's shared state: a value behind its own lock.
//
// Command handlers run as blocking tasks on the worker pool (see runtime.hpp), so a slot's lock is a plain
// mutex, held only for the short reads and writes the commands make. It is never to be held across a broker
// call, an emit or a JSON write. Every member may be called from any thread.

#include <mutex>
#include <utility>

namespace ostrevan {

template <class T>
class Slot {
 public:
  // Exclusive access for as long as the object lives.
  class Access {
   public:
    T& operator*() noexcept { return *value_; }
    T* operator->() noexcept { return value_; }

   private:
    friend class Slot;
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Slot() = default;
  explicit Slot(T initial) : value_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  Access lock() { return Access(mutex_, value_); }

  // A copy taken under the lock.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // The old value, now in `value`, is destroyed here outside the lock: releasing a broker or journal may
    // take time.
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace ostrevan
