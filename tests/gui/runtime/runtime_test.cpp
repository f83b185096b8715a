// Where blocking work runs, and what a failing worker reports, from a command handler and from elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

namespace ostrevan {
namespace {

struct Seen {
  bool same_thread = false;
  int value = 0;
  std::string error;
};

// Runs two jobs through run_blocking, one that answers and one that throws, and notes where the first ran.
Seen run_both(Runtime& runtime) {
  Seen seen;
  const auto caller = std::this_thread::get_id();
  auto ok = runtime.run_blocking([&] {
    seen.same_thread = std::this_thread::get_id() == caller;
    return 42;
  });
  if (ok) seen.value = *ok;
  auto bad = runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  if (!bad) seen.error = bad.error();
  return seen;
}

TEST(Runtime, ACommandHandlerRunsBlockingWorkOnItsOwnThread) {
  Runtime runtime(2, 2);
  std::promise<Seen> from_task;
  auto seen_future = from_task.get_future();
  runtime.post_task([&] { from_task.set_value(run_both(runtime)); });
  ASSERT_EQ(seen_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Seen in_task = seen_future.get();
  const Seen outside = run_both(runtime);

  struct Case {
    const char* where;
    Seen seen;
    bool same_thread;
  };
  for (const auto& c : {Case{"command handler", in_task, true}, Case{"other thread", outside, false}}) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.seen.same_thread, c.same_thread);
    EXPECT_EQ(c.seen.value, 42);
    EXPECT_EQ(c.seen.error, "Task join error: boom");
  }
  // A handler of another runtime does not count as one of this runtime's.
  Runtime other(1, 1);
  std::promise<bool> inline_elsewhere;
  auto inline_future = inline_elsewhere.get_future();
  other.post_task([&] { inline_elsewhere.set_value(runtime.on_task_thread()); });
  ASSERT_EQ(inline_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(inline_future.get());
}

// Orders that hang at the broker each hold a thread of their own, up to the lane's bound; beyond it they wait
// in order. A cancel or a close runs meanwhile on its own lane, as a command handler.
TEST(Runtime, TheLanesOfOrdersAndOfCancelsGrowAndNeverWaitForEachOther) {
  Runtime runtime(1, 1, 1);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  std::atomic<int> done{0};
  const int orders = static_cast<int>(Runtime::order_threads_bound) + 1;
  for (int i = 0; i < orders; ++i) {
    runtime.post_order_task([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      lock.unlock();
      done.fetch_add(1);
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return running == static_cast<int>(Runtime::order_threads_bound); }));
  }
  std::promise<bool> cancel;
  auto cancelled = cancel.get_future();
  runtime.post_urgent_task([&] { cancel.set_value(runtime.on_task_thread()); });
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(running, static_cast<int>(Runtime::order_threads_bound)) << "the order beyond the bound waits";
    release = true;
  }
  cv.notify_all();
  runtime.stop();
  EXPECT_EQ(done.load(), orders);
}

}  // namespace
}  // namespace ostrevan
