#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostrevan {

namespace {
// The runtime whose command task this thread is running, if any.
thread_local const Runtime* running_task_of = nullptr;
}  // namespace

std::string task_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task ended abnormally";
  }
}

namespace {

// A pool that starts a thread for a task that finds none idle, up to `bound`; beyond it tasks wait in order.
// Threads stay until join(), which runs what was posted before it and ends them.
class GrowingPool {
 public:
  explicit GrowingPool(unsigned bound) : bound_(bound == 0 ? 1 : bound) {}
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;
  ~GrowingPool() { join(); }

  void post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() >= bound_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for one of those running (there is at least one unless none
      // could ever start, and then the blocking pool's own threads could not either).
    }
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const unsigned bound_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Pools {
  Pools(unsigned tasks, unsigned broker_tasks, unsigned blocking)
      : task_pool(tasks),
        broker_task_pool(broker_tasks),
        order_pool(order_threads_bound),
        urgent_pool(urgent_threads_bound),
        blocking_pool(blocking) {}
  boost::asio::thread_pool task_pool;
  boost::asio::thread_pool broker_task_pool;
  GrowingPool order_pool;
  GrowingPool urgent_pool;
  boost::asio::thread_pool blocking_pool;
};

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads, unsigned broker_task_threads)
    : task_threads_(task_threads == 0 ? 1 : task_threads),
      blocking_threads_(blocking_threads == 0 ? 1 : blocking_threads),
      broker_task_threads_(broker_task_threads == 0 ? 1 : broker_task_threads) {}

Runtime::~Runtime() { stop(); }

Runtime::Pools& Runtime::pools() {
  std::call_once(started_,
                 [this] { pools_ = std::make_unique<Pools>(task_threads_, broker_task_threads_, blocking_threads_); });
  return *pools_;
}

namespace {
std::function<void()> marked(const Runtime* runtime, std::function<void()> task) {
  return [runtime, task = std::move(task)] {
    const Runtime* outer = std::exchange(running_task_of, runtime);
    task();
    running_task_of = outer;
  };
}

void post_marked(boost::asio::thread_pool& pool, const Runtime* runtime, std::function<void()> task) {
  boost::asio::post(pool, marked(runtime, std::move(task)));
}
}  // namespace

void Runtime::post_task(std::function<void()> task) { post_marked(pools().task_pool, this, std::move(task)); }

// A broker command's blocking work runs on its own thread too: a hanging broker call then holds one thread of
// this pool and none of the blocking pool, which disconnect and connects need.
void Runtime::post_broker_task(std::function<void()> task) {
  post_marked(pools().broker_task_pool, this, std::move(task));
}

void Runtime::post_order_task(std::function<void()> task) { pools().order_pool.post(marked(this, std::move(task))); }

void Runtime::post_urgent_task(std::function<void()> task) { pools().urgent_pool.post(marked(this, std::move(task))); }

void Runtime::post_blocking(std::function<void()> work) { boost::asio::post(pools().blocking_pool, std::move(work)); }

bool Runtime::on_task_thread() const noexcept { return running_task_of == this; }

void Runtime::stop() noexcept {
  if (!pools_) return;
  // Tasks may still post blocking work, so the task pool ends first.
  pools_->task_pool.join();
  pools_->broker_task_pool.join();
  pools_->order_pool.join();
  pools_->urgent_pool.join();
  pools_->blocking_pool.join();
}

}  // namespace ostrevan
