#pragma once
// The shell's task runtime: a pool for command handlers, pools for the command handlers that wait on the
// broker (look-ups and connection commands; new orders; cancels and closes), and a pool for blocking work
// (broker calls, connects).
//
// The lanes of broker commands never wait for one another: however many look-ups hang or orders wait, a
// cancel or a close finds a thread of its own. The lanes of orders and of cancels and closes grow a thread
// for a task that finds none idle, up to their bound, so an order is never held back by the orders before it.
//
// Threads are created on first use, so nothing of the program's own runs before the page calls a command.
// Command handlers are plain blocking functions: several may run at once. All members may be called from any
// thread. Destruction waits for the running tasks to end.

#include <boost/system/result.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ostrevan {

// Text of a task that ended by an exception instead of a result ("Task join error: " + this).
std::string task_failure_text(const std::exception_ptr& error);

class Runtime {
 public:
  // `task_threads` run command handlers and `broker_task_threads` those that wait on the broker (each holds
  // at most one blocking thread at a time); `blocking_threads` run blocking work. With fewer broker task
  // threads than blocking threads, a command that needs a blocking thread of its own (disconnect) always
  // finds one, however many broker calls hang.
  explicit Runtime(unsigned task_threads = 4, unsigned blocking_threads = 8, unsigned broker_task_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the command pool. The task must not throw (wrap it; see CommandRouter).
  void post_task(std::function<void()> task);

  // Runs `task` on the pool of commands that wait on the broker (look-ups, connection commands). The task
  // must not throw.
  void post_broker_task(std::function<void()> task);

  // Runs `task` on the lane of new orders, on a thread of its own while the lane is below its bound. The
  // task must not throw.
  void post_order_task(std::function<void()> task);

  // Runs `task` on the lane of cancels and closes, on a thread of its own while the lane is below its bound.
  // The task must not throw.
  void post_urgent_task(std::function<void()> task);

  // The bounds of the growing lanes.
  static constexpr unsigned order_threads_bound = 32;
  static constexpr unsigned urgent_threads_bound = 16;

  // Runs `work` on the blocking pool and returns at once.
  void post_blocking(std::function<void()> work);

  // Runs `work` on the blocking pool and waits for it. An exception thrown by `work` comes back as the error
  // text "Task join error: " + what it said. Never call from the blocking pool itself with a full pool.
  // Called from a command handler, `work` runs on the handler's own thread instead: the handler would only
  // wait for it, and handing it to another thread and back costs two wake-ups on the way of every order.
  template <class F>
  auto run_blocking(F work) -> boost::system::result<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    if (on_task_thread()) {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          return {};
        } else {
          return work();
        }
      } catch (...) {
        return boost::system::result<R, std::string>(boost::system::in_place_error,
                                                     "Task join error: " + task_failure_text(std::current_exception()));
      }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_blocking([promise, work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (...) {
      return boost::system::result<R, std::string>(boost::system::in_place_error,
                                                   "Task join error: " + task_failure_text(std::current_exception()));
    }
  }

  // True on a thread of the command pool or of a pool of broker commands.
  bool on_task_thread() const noexcept;

  // Stops accepting work and waits for the running tasks (used at the end of the process and by tests).
  void stop() noexcept;

 private:
  struct Pools;
  Pools& pools();
  unsigned task_threads_;
  unsigned blocking_threads_;
  unsigned broker_task_threads_;
  std::once_flag started_;
  std::unique_ptr<Pools> pools_;
};

}  // namespace ostrevan
