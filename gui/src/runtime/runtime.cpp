#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <utility>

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

struct Runtime::Pools {
  Pools(unsigned tasks, unsigned broker_tasks, unsigned blocking)
      : task_pool(tasks), broker_task_pool(broker_tasks), blocking_pool(blocking) {}
  boost::asio::thread_pool task_pool;
  boost::asio::thread_pool broker_task_pool;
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
template <class Pool>
void post_marked(Pool& pool, const Runtime* runtime, std::function<void()> task) {
  boost::asio::post(pool, [runtime, task = std::move(task)] {
    const Runtime* outer = std::exchange(running_task_of, runtime);
    task();
    running_task_of = outer;
  });
}
}  // namespace

void Runtime::post_task(std::function<void()> task) { post_marked(pools().task_pool, this, std::move(task)); }

// A broker command's blocking work runs on its own thread too: a hanging broker call then holds one thread of
// this pool and none of the blocking pool, which disconnect and connects need.
void Runtime::post_broker_task(std::function<void()> task) {
  post_marked(pools().broker_task_pool, this, std::move(task));
}

void Runtime::post_blocking(std::function<void()> work) {
  boost::asio::post(pools().blocking_pool, std::move(work));
}

bool Runtime::on_task_thread() const noexcept { return running_task_of == this; }

void Runtime::stop() noexcept {
  if (!pools_) return;
  // Tasks may still post blocking work, so the task pool ends first.
  pools_->task_pool.join();
  pools_->broker_task_pool.join();
  pools_->blocking_pool.join();
}

}  // namespace ostrevan
